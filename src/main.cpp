#include "app/run.h"

int main(int argc, char** argv) { return tillhost::app::run(argc, argv); }
