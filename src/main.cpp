#include "app/run.h"
#include "platform/process_end.h"

// A start-up sequence may still run when the window has closed; it ends with the process, which
// ends here without tearing down what that sequence may still use.
int main(int argc, char** argv) { tillhost::platform::end_process(tillhost::app::run(argc, argv)); }
