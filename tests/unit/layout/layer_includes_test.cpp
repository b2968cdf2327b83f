// The look through the includes that every build runs before it compiles: an include that reaches
// another layer by a path of its own, around the include roots, stops the build with the file and
// line; the includes the tree uses, through the roots, pass.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tillhost::test {
namespace {

namespace fs = std::filesystem;

struct Look {
  bool passed;
  std::string text;
};

Look look_through(const fs::path& root) {
  auto ran = platform::Command(TILLHOST_CMAKE_COMMAND)
                 .args({"-DROOT=" + root.string(), "-P", TILLHOST_LAYER_INCLUDES_SCRIPT})
                 .stdout_(platform::Stdio::piped())
                 .stderr_(platform::Stdio::piped())
                 .output();
  if (!ran) return {false, ran.error()};
  return {ran->status.success(), ran->stdout_text + ran->stderr_text};
}

TEST(LayerIncludes, AnIncludeThatClimbsOutOfItsLayerStopsTheBuildAndOneThroughTheRootsDoesNot) {
  struct Case {
    const char* file;  // below the tree's root
    const char* line;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"platform/fd.cpp", R"(#include "../app/run.h")", false},
      {"platform/fd.cpp", R"(#include "../supervisor/device_settings.h")", false},
      {"platform/fd.h", R"(  #  include   "../state/app_state.h")", false},
      {"platform/fd.cpp", R"(#include <../supervisor/paths.h>)", false},
      {"desktop/internal/gobject.h", R"(#include "../../app/setup.h")", false},
      {"hardware/tcp.cpp", R"(#include "hardware/../supervisor/ports.h")", false},
      {"hardware/tcp.cpp", R"(#include "/usr/src/tillhost/src/app/run.h")", false},
      {"common/json.cpp", R"(#include "..\app\run.h")", false},
      // What the preprocessor reads as the same directive: comments in or before it, a line
      // spliced by a backslash, the digraph, a form feed, a header named by a macro.
      {"platform/fd.cpp", R"(/* the run */ #include "../app/run.h")", false},
      {"platform/fd.cpp", R"(#include /* the run */ "../app/run.h")", false},
      {"platform/fd.cpp", "/* a comment\n   of two lines */ #include \"../app/run.h\"", false},
      {"platform/fd.cpp", "#include \\\n  \"../app/run.h\"", false},
      {"platform/fd.cpp", "#\\\ninclude \"../app/run.h\"", false},
      {"platform/fd.cpp", "#include\f\"../app/run.h\"", false},
      {"platform/fd.cpp", R"(%:include "../app/run.h")", false},
      {"platform/fd.cpp", "#define RUN_HEADER \"../app/run.h\"\n#include RUN_HEADER", false},
      {"platform/fd.cpp", "#include \"../app/run.h\" // \xc3\xa9", false},
      {"platform/fd.cpp", "#include \"../app/run.h\"\r", false},
      {"app/run.cpp", R"(#include "supervisor/lifecycle.h")", true},
      {"desktop/host.cpp", R"(#include "desktop/internal/host_core.h")", true},
      {"desktop/host.cpp", R"(#include <gtk/gtk.h>)", true},
      {"platform/fd.cpp", R"(#include "platform/..fd.h")", true},
      {"platform/fd.cpp", R"(// #include "../app/run.h" is what this file must never do)", true},
      {"platform/fd.cpp", R"(/* #include "../app/run.h" */ int y;)", true},
      {"platform/fd.cpp", R"(/* one */ #include "platform/fd.h" /* two */)", true},
      {"platform/fd.cpp", "#include \\\n  \"platform/fd.h\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.line);
    TempDir tree("tillhost-layer-includes-");
    fs::create_directories(tree / "platform");
    write_file(tree / "platform/ok.cpp", "#include \"platform/fd.h\"\n");
    fs::create_directories((tree / c.file).parent_path());
    write_file(tree / c.file, std::string("// a source\n#include <string>\n") + c.line + "\nint x;\n");
    const Look look = look_through(tree.path());
    EXPECT_EQ(look.passed, c.passes) << look.text;
    if (!c.passes) {
      EXPECT_NE(look.text.find(std::string(c.file) + ": "), std::string::npos) << "the offending line is named\n" << look.text;
    }
  }
}

TEST(LayerIncludes, TheTreeItselfPasses) {
  const Look look = look_through(TILLHOST_SOURCES_ROOT);
  EXPECT_TRUE(look.passed) << look.text;
}

}  // namespace
}  // namespace tillhost::test
