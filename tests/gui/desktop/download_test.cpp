// Downloads in the real web view. A page of the local application (an origin of the permission
// list) frames pages and files of another loopback address, 127.0.0.2, as a remote page laid into
// it would be: nothing from there is written, and what the application itself sends lands in the
// user's download folder under a name of its own, never over a file that is there. The engine
// writes only inside a folder the host made for the download; links and files planted under the
// names the engine or the host may use stay as they were.
//
// The download folder is a temporary one, named in the suite's own user-dirs.dirs.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/staging_folder.h"
#include "support/child_role.h"
#include "support/desktop_harness.h"
#include "support/desktop_pages.h"
#include "support/hardware_support.h"
#include "support/temp_dir.h"

namespace tillhost::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBlank = "<!doctype html><title>till</title><p>till</p>";
constexpr std::size_t kMiB = 1024 * 1024;

// Name -> bytes of every entry of a folder (a folder or link as a marker of its own).
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      out[name] = "<link>";
    } else if (entry.is_directory()) {
      out[name] = "<folder>";
    } else {
      out[name] = fs::file_size(entry.path()) > 64 * 1024 ? "<large>" : read_file(entry.path());
    }
  }
  return out;
}

// The host's own folders for downloads under way, in `dir`.
std::vector<fs::path> staging_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tillhost-download-")) out.push_back(entry.path());
  }
  return out;
}

// Whether `count` downloads are under way: each has its folder, and something of the engine's in
// it besides the host's mark.
bool under_way(const fs::path& dir, std::size_t count) {
  auto folders = staging_folders(dir);
  if (folders.size() != count) return false;
  return std::all_of(folders.begin(), folders.end(), [](const fs::path& f) {
    return std::any_of(fs::directory_iterator(f), fs::directory_iterator(),
                       [](const fs::directory_entry& e) { return e.path().filename() != ".staging-mark"; });
  });
}

// Every entry under `dir`, by its path below it: a file's bytes, "<folder>", or "<link to ...>".
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[name] = "<link to " + fs::read_symlink(it->path()).string() + ">";
    } else if (it->is_directory()) {
      out[name] = "<folder>";
    } else {
      out[name] = read_file(it->path());
    }
  }
  return out;
}

// `bytes` compressed as a gzip stream.
std::string gzipped(const std::string& bytes) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 6);
  std::string out(bytes.size() + 4096, '\0');
  gsize read = 0;
  gsize written = 0;
  const auto result = g_converter_convert(G_CONVERTER(compressor), bytes.data(), bytes.size(), out.data(), out.size(),
                                          G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
  g_object_unref(compressor);
  out.resize(result == G_CONVERTER_FINISHED ? written : 0);
  return out;
}

// An attachment of the given bytes, and one of so many bytes of the pattern.
PageServer::Attachment with_body(std::string disposition, std::string body) {
  PageServer::Attachment a;
  a.disposition = std::move(disposition);
  a.body = std::move(body);
  return a;
}
PageServer::Attachment of_size(std::string disposition, std::size_t size) {
  PageServer::Attachment a;
  a.disposition = std::move(disposition);
  a.size = size;
  return a;
}

class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_server = new PageServer("127.0.0.1");
    remote = new PageServer("127.0.0.2");
    app_server->page("/till.html", kBlank);
    remote->page("/ad.html", kBlank);
  }
  static void TearDownTestSuite() {
    delete app_server;
    delete remote;
  }

  void SetUp() override {
    home = std::make_unique<TempDir>();
    downloads = home->path() / "Downloads";
    fs::create_directories(downloads);
    // The user's folders as xdg-user-dirs names them, read again for this test.
    user_dirs = fs::path(g_get_user_config_dir()) / "user-dirs.dirs";
    write_file(user_dirs, "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    g_reload_user_special_dirs_cache();
    ASSERT_EQ(fs::path(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)), downloads);
    log = std::make_unique<hwtest::LogCapture>(common::log::kDesktop);
    shell = TestShell::start();
    ASSERT_TRUE(wait_loaded(shell->main(), "tillhost://"));
    open(app_server->url("/till.html"));
  }

  void TearDown() override {
    shell.reset();
    log.reset();
    fs::remove(user_dirs);
    g_reload_user_special_dirs_cache();
    if (fs::exists(downloads)) fs::permissions(downloads, fs::perms::owner_all);
    home.reset();
  }

  void open(const std::string& url) {
    shell->main().navigate(url);
    ASSERT_TRUE(wait_loaded(shell->main(), url)) << "could not load " << url << ", at " << shell->main().url();
  }

  // Lays a frame of `url` into the page, as a remote page or the application itself would.
  void frame(const std::string& url) {
    auto done = run_js(shell->main(), "const f = document.createElement('iframe'); f.src = " + common::Json(url).dump() +
                                          "; document.body.appendChild(f); return true;");
    ASSERT_TRUE(done) << done.error();
  }

  // Clicks a link to `url` with the download attribute in the page.
  void download_link(const std::string& url) {
    auto done = run_js(shell->main(), "const a = document.createElement('a'); a.href = " + common::Json(url).dump() +
                                          "; a.download = ''; document.body.appendChild(a); a.click(); return true;");
    ASSERT_TRUE(done) << done.error();
  }

  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& line : log->lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Waits until `count` log lines hold `needle`; answers them.
  std::vector<std::string> wait_for_lines(const std::string& needle, std::size_t count = 1) {
    pump_until([&] { return lines_with(needle).size() >= count; }, 30s);
    return lines_with(needle);
  }

  static inline PageServer* app_server = nullptr;
  static inline PageServer* remote = nullptr;
  std::unique_ptr<TempDir> home;
  fs::path downloads;
  fs::path user_dirs;
  std::unique_ptr<hwtest::LogCapture> log;
  std::unique_ptr<TestShell> shell;
};

TEST_F(Downloads, NothingFromAnotherAddressIsWrittenAndTheUsersFileStaysAsItWas) {
  write_file(downloads / "victim.txt", "the day's takings");
  enum class How { frame, link, own_file };
  struct Case {
    const char* what;
    std::string path;
    PageServer::Attachment attachment;
    How how;  // a frame of the address, a link of the application's page to it with the download
              // attribute, or a frame of a remote page that makes the file itself and downloads it
  };
  const Case cases[] = {
      {"a desktop entry", "/dropped.desktop",
       with_body("attachment; filename=\"dropped-by-remote.desktop\"", "[Desktop Entry]\nType=Application\nExec=sh -c 'echo owned'\n"),
       How::frame},
      {"a file named like the user's", "/victim", with_body("attachment; filename=\"victim.txt\"", "overwritten"), How::frame},
      {"a large one", "/large", of_size("attachment; filename=\"large.bin\"", 200 * kMiB), How::frame},
      {"one the application's page links to", "/linked", with_body("attachment; filename=\"victim.txt\"", "linked"), How::link},
      {"a file the remote page makes itself", "/maker.html", {}, How::own_file},
  };
  remote->page("/maker.html", R"html(<!doctype html><body><script>
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob(["made by the remote page"]));
    a.download = "victim.txt";
    document.body.appendChild(a);
    a.click();
  </script>)html");
  for (const auto& c : cases) {
    if (c.how != How::own_file) remote->attachment(c.path, c.attachment);
  }
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = remote->url(c.path);
    c.how == How::link ? download_link(url) : frame(url);
    const std::string address = c.how == How::own_file ? "blob:" + remote->origin() + "/" : url;
    auto lines = wait_for_lines("download of " + address, 1);
    ASSERT_EQ(lines.size(), 1u) << "a refusal that names the address";
    EXPECT_NE(lines[0].find(" refused: " + remote->origin() + " is not an origin of the pages of window main"), std::string::npos)
        << lines[0];
    ++refused;
  }
  EXPECT_EQ(refused, std::size(cases));
  // What a late write would need time for.
  pump_for(500ms);
  EXPECT_EQ(contents(downloads), (std::map<std::string, std::string>{{"victim.txt", "the day's takings"}}));
  EXPECT_EQ(contents(home->path()), (std::map<std::string, std::string>{{"Downloads", "<folder>"}}));
  EXPECT_TRUE(lines_with("saved to").empty());
  EXPECT_TRUE(shell->main().is_open());
}

TEST_F(Downloads, TheApplicationsFileLandsWholeUnderANewNameBesideTheExistingOnes) {
  write_file(downloads / "report.csv", "yesterday");
  write_file(downloads / "report (1).csv", "the day before");
  constexpr std::size_t kSize = 24 * kMiB;
  app_server->attachment("/export", of_size("attachment; filename=\"report.csv\"", kSize));
  frame(app_server->url("/export"));
  auto lines = wait_for_lines("download of " + app_server->url("/export") + " saved to");
  ASSERT_EQ(lines.size(), 1u);
  const fs::path landed = downloads / "report (2).csv";
  EXPECT_NE(lines[0].find(landed.string()), std::string::npos) << lines[0];
  auto now = contents(downloads);
  EXPECT_EQ(now.size(), 3u);
  EXPECT_EQ(now["report.csv"], "yesterday");
  EXPECT_EQ(now["report (1).csv"], "the day before");
  EXPECT_TRUE(holds_pattern(landed, kSize)) << "the bytes arrive whole";
}

// A page that clicks a download link of its own at once: `href_js` is the link's address as a
// script expression.
std::string clicking_page(const std::string& href_js, const std::string& name, const std::string& before = {}) {
  return "<!doctype html><body><script>" + before + "\nconst a = document.createElement('a'); a.href = " + href_js +
         "; a.download = " + common::Json(name).dump() + "; document.body.appendChild(a); a.click();</script>";
}

TEST_F(Downloads, TheApplicationsOwnDataAndBlobExportsLandWhole) {
  write_file(downloads / "export.csv", "yesterday");
  auto click = [&](const std::string& href_js, const std::string& name) {
    auto done = run_js(shell->main(), "const a = document.createElement('a'); a.href = " + href_js + "; a.download = " +
                                          common::Json(name).dump() + "; document.body.appendChild(a); a.click(); return true;");
    ASSERT_TRUE(done) << done.error();
  };
  click(R"js(URL.createObjectURL(new Blob(["till,total\n3,12.50\n"], { type: "text/csv" })))js", "export.csv");
  auto saved = wait_for_lines("download of blob:" + app_server->origin() + "/");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("saved to " + (downloads / "export (1).csv").string()), std::string::npos) << saved[0];

  click(R"js("data:text/csv,till%2Ctotal%0A4%2C7.25%0A")js", "export.csv");
  saved = wait_for_lines("download of data:text/csv,till%2Ctotal%0A4%2C7.25%0A saved to " + (downloads / "export (2).csv").string());
  EXPECT_EQ(saved.size(), 1u);

  // Links that never enter the document, clicked by script as export code does.
  auto click_detached = [&](const std::string& address, const std::string& how) {
    auto done = run_js(shell->main(), "const a = document.createElement('a'); a.href = " + common::Json(address).dump() +
                                          "; a.download = 'export.csv'; " + how + "; return true;");
    ASSERT_TRUE(done) << done.error();
  };
  click_detached("data:text/csv,by%20click", "a.click()");
  saved = wait_for_lines("download of data:text/csv,by%20click saved to " + (downloads / "export (3).csv").string());
  EXPECT_EQ(saved.size(), 1u);
  click_detached("data:text/csv,by%20event", "a.dispatchEvent(new MouseEvent('click'))");
  saved = wait_for_lines("download of data:text/csv,by%20event saved to " + (downloads / "export (4).csv").string());
  EXPECT_EQ(saved.size(), 1u);

  // A frame of the application's own origin inside its page, with bytes that are no text.
  const std::string bytes = pattern_bytes(300 * 1024);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  const std::string address = std::string("data:application/octet-stream;base64,") + encoded;
  g_free(encoded);
  app_server->page("/child.html", clicking_page(common::Json(address).dump(), "ledger.bin"));
  frame(app_server->url("/child.html"));
  saved = wait_for_lines(" saved to " + (downloads / "ledger.bin").string());
  EXPECT_EQ(saved.size(), 1u);

  auto now = contents(downloads);
  EXPECT_EQ(now.size(), 6u) << ::testing::PrintToString(now);
  EXPECT_EQ(now["export.csv"], "yesterday");
  EXPECT_EQ(now["export (1).csv"], "till,total\n3,12.50\n");
  EXPECT_EQ(now["export (2).csv"], "till,total\n4,7.25\n");
  EXPECT_EQ(now["export (3).csv"], "by click");
  EXPECT_EQ(now["export (4).csv"], "by event");
  EXPECT_TRUE(holds_pattern(downloads / "ledger.bin", bytes.size()));
  for (const char* name : {"export (1).csv", "export (2).csv", "export (3).csv", "export (4).csv", "ledger.bin"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloads / name))) << name;
  }
}

TEST_F(Downloads, DataAndBlobDownloadsOfAForeignFrameInTheApplicationsPageAndUnannouncedDataAreRefused) {
  write_file(downloads / "victim.txt", "the day's takings");
  struct Case {
    const char* what;
    std::string path;
    std::string page;
    std::string address;  // the start of the address the refusal names
    std::string why;
    // Run in the application's page first.
    std::string app_first = {};
  };
  const std::string not_ours = remote->origin() + ", which is not an origin of the pages of window main";
  const Case cases[] = {
      {"a data: link of the remote page", "/data-link.html", clicking_page(R"js("data:text/plain,owned%201")js", "victim.txt"),
       "data:text/plain,owned%201", "it was started by a frame of " + not_ours},
      {"a blob: link of the remote page", "/blob-link.html",
       clicking_page(R"js(URL.createObjectURL(new Blob(["owned 2"])))js", "victim.txt"), "blob:" + remote->origin() + "/",
       remote->origin() + " is not an origin of the pages of window main"},
      {"a data: link outside the remote page's document", "/detached.html",
       "<!doctype html><script>const a = document.createElement('a'); a.href = 'data:text/plain,owned%205'; "
       "a.download = 'victim.txt'; a.click();</script>",
       "data:text/plain,owned%205", "it was started by a frame of " + not_ours},
      // The page's own script world tries to tell the host, in the application's name, what it
      // is about to download.
      {"a data: link announced by the page itself", "/forged.html",
       clicking_page(R"js("data:text/plain,owned%203")js", "victim.txt",
                     "try { window.webkit.messageHandlers.tillhostDataDownload.postMessage({ url: 'data:text/plain,owned%203', "
                     "origin: " + common::Json(app_server->origin()).dump() + " }); } catch (e) {}"),
       "data:text/plain,owned%203", "it was started by a frame of " + not_ours},
      // A frame of the application's own origin whose link changes its address once it is
      // clicked: what was downloaded is not what any frame announced.
      {"a data: address that no frame announced", "/swap.html",
       clicking_page(R"js("data:text/plain,announced")js", "victim.txt",
                     "addEventListener('click', (e) => { e.target.href = 'data:text/plain,owned%204'; });"),
       "data:text/plain,owned%204", "its address has no origin of its own, and no frame of window main is known to have started it"},
      // The application's page announces an address but stops its own download; the remote page
      // downloads the same address under a name of its choice while the announcement is fresh.
      {"a data: address the application announced but did not download", "/same.html",
       clicking_page(R"js("data:text/plain,owned%206")js", "till.desktop"), "data:text/plain,owned%206",
       "frames of more than one origin (" + app_server->origin() + ", " + remote->origin() +
           ") announced it, and which of them started it is not known",
       "const a = document.createElement('a'); a.href = 'data:text/plain,owned%206'; a.download = 'kept.txt'; "
       "a.addEventListener('click', (e) => e.preventDefault()); document.body.appendChild(a); a.click();"},
      // The same, where the remote page hides its link from the host's script: in a closed
      // shadow tree, or outside the document while its own objects lie about where the link is.
      {"an announced data: address, downloaded through a link in a closed shadow tree", "/shadow.html",
       "<!doctype html><body><div id=h></div><script>const r = document.getElementById('h').attachShadow({ mode: 'closed' }); "
       "const a = document.createElement('a'); a.href = 'data:text/plain,owned%207'; a.download = 'till.desktop'; "
       "r.appendChild(a); a.click();</script>",
       "data:text/plain,owned%207",
       "frames of more than one origin (" + app_server->origin() + ", " + remote->origin() +
           ") announced it, and which of them started it is not known",
       "const a = document.createElement('a'); a.href = 'data:text/plain,owned%207'; a.download = 'kept.txt'; "
       "a.addEventListener('click', (e) => e.preventDefault()); document.body.appendChild(a); a.click();"},
      {"an announced data: address, downloaded through a link whose objects lie", "/lying.html",
       "<!doctype html><script>Object.defineProperty(Node.prototype, 'isConnected', { get() { return true; } }); "
       "Element.prototype.hasAttribute = () => false; Object.defineProperty(HTMLAnchorElement, Symbol.hasInstance, "
       "{ value: () => false }); const a = document.createElement('a'); a.href = 'data:text/plain,owned%208'; "
       "a.download = 'till.desktop'; a.click();</script>",
       "data:text/plain,owned%208",
       "frames of more than one origin (" + app_server->origin() + ", " + remote->origin() +
           ") announced it, and which of them started it is not known",
       "const a = document.createElement('a'); a.href = 'data:text/plain,owned%208'; a.download = 'kept.txt'; "
       "a.addEventListener('click', (e) => e.preventDefault()); document.body.appendChild(a); a.click();"},
  };
  for (const auto& c : cases) (c.path == "/swap.html" ? app_server : remote)->page(c.path, c.page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.app_first.empty()) {
      auto done = run_js(shell->main(), c.app_first + " return true;");
      ASSERT_TRUE(done) << done.error();
    }
    frame((c.path == "/swap.html" ? app_server : remote)->url(c.path));
    auto lines = wait_for_lines("download of " + c.address);
    ASSERT_EQ(lines.size(), 1u) << "a refusal that names the address";
    EXPECT_NE(lines[0].find(" refused: " + c.why), std::string::npos) << lines[0];
  }
  pump_for(500ms);
  EXPECT_EQ(contents(downloads), (std::map<std::string, std::string>{{"victim.txt", "the day's takings"}}));
  EXPECT_TRUE(lines_with("saved to").empty());
}

TEST_F(Downloads, LinksAndFilesUnderTheEnginesNamesStayAsTheyWereAndTheDownloadLandsAsANewFile) {
  const fs::path victim = home->path() / "victim2.txt";
  write_file(victim, "the user's own");
  const fs::path autostart = home->path() / ".config" / "autostart";
  fs::create_directories(autostart);
  // What an unpacked archive or the user left in the download folder.
  fs::create_symlink(victim, downloads / "report.csv.wkdownload");
  fs::create_symlink(autostart / "till.desktop", downloads / "invoice.pdf.wkdownload");
  write_file(downloads / "notes.txt.wkdownload", "notes, first");
  write_file(downloads / "notes.txt.wkdownload~", "notes, second");
  // Under the names the host itself goes to: a dangling link and one to the user's file.
  fs::create_symlink(autostart / "ledger.desktop", downloads / "ledger.csv");
  fs::create_symlink(victim, downloads / "ledger (1).csv");
  const auto before = contents(downloads);
  struct Case {
    std::string name;
    fs::path lands;
  };
  const Case cases[] = {
      {"report.csv", downloads / "report.csv"},
      {"invoice.pdf", downloads / "invoice.pdf"},
      {"notes.txt", downloads / "notes.txt"},
      {"ledger.csv", downloads / "ledger (2).csv"},
  };
  std::size_t size = 512 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/planted/" + c.name;
    app_server->attachment(path, of_size("attachment; filename=\"" + c.name + "\"", ++size));
    frame(app_server->url(path));
    auto lines = wait_for_lines("download of " + app_server->url(path) + " ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" saved to " + c.lands.string()), std::string::npos) << lines[0];
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.lands))) << "a new regular file, no link";
    EXPECT_TRUE(holds_pattern(c.lands, size)) << "the bytes arrive whole";
  }
  EXPECT_EQ(read_file(victim), "the user's own");
  EXPECT_TRUE(fs::is_empty(autostart)) << "no file is made through a dangling link";
  auto now = contents(downloads);
  for (const auto& [name, bytes] : before) EXPECT_EQ(now[name], bytes) << name;
  EXPECT_EQ(fs::read_symlink(downloads / "report.csv.wkdownload"), victim);
  EXPECT_EQ(fs::read_symlink(downloads / "invoice.pdf.wkdownload"), autostart / "till.desktop");
  EXPECT_EQ(fs::read_symlink(downloads / "ledger.csv"), autostart / "ledger.desktop");
  EXPECT_EQ(fs::read_symlink(downloads / "ledger (1).csv"), victim);
  EXPECT_EQ(now.size(), before.size() + std::size(cases)) << ::testing::PrintToString(now);
}

TEST_F(Downloads, ANameTakenWhileTheDownloadRunsIsPassedOver) {
  auto held = of_size("attachment; filename=\"daily.csv\"", kMiB);
  held.held = true;
  app_server->attachment("/daily", std::move(held));
  frame(app_server->url("/daily"));
  ASSERT_TRUE(pump_until([&] { return under_way(downloads, 1); }, 30s));
  // The name the download would have had is taken meanwhile, by a link to the user's file.
  write_file(home->path() / "kept.txt", "kept");
  fs::create_symlink(home->path() / "kept.txt", downloads / "daily.csv");
  app_server->release("/daily");
  auto lines = wait_for_lines("download of " + app_server->url("/daily") + " saved to " + (downloads / "daily (1).csv").string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(read_file(home->path() / "kept.txt"), "kept");
  EXPECT_EQ(fs::read_symlink(downloads / "daily.csv"), home->path() / "kept.txt");
  EXPECT_TRUE(holds_pattern(downloads / "daily (1).csv", kMiB));
  EXPECT_EQ(contents(downloads).size(), 2u) << ::testing::PrintToString(contents(downloads));
}

// Another writer of the download folder swaps what the download's path goes through while the
// engine writes: the host's own folder, or the download folder itself.
TEST_F(Downloads, AFolderSwappedForALinkWhileTheEngineWritesLeadsItNowhere) {
  const fs::path elsewhere = home->path() / "elsewhere";
  struct Case {
    const char* what;
    std::string name;
    // Swaps, given the host's folder of the running download.
    std::function<void(const fs::path& staging)> swap;
    fs::path lands;
  };
  const Case cases[] = {
      {"the host's folder, for a link to the download folder", "notes.txt",
       [&](const fs::path& staging) {
         fs::rename(staging, downloads / "moved-away");
         fs::create_symlink(downloads, staging);
       },
       downloads / "notes (1).txt"},
      {"the host's folder, for a link to another folder", "ledger.txt",
       [&](const fs::path& staging) {
         fs::rename(staging, downloads / "moved-away");
         fs::create_symlink(elsewhere, staging);
       },
       downloads / "ledger (1).txt"},
      {"the download folder, for one whose entry of that name is a link to it", "notes.txt",
       [&](const fs::path& staging) {
         fs::rename(downloads, home->path() / "moved-away");
         fs::create_directory(downloads);
         fs::create_symlink(elsewhere, downloads / staging.filename());
       },
       // The file goes where the folder it was started in lies now, and the log says so.
       home->path() / "moved-away" / "notes (1).txt"},
  };
  std::size_t size = 256 * 1024;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(downloads);
    fs::remove_all(home->path() / "moved-away");
    fs::remove_all(elsewhere);
    fs::create_directories(downloads);
    fs::create_directories(elsewhere);
    // The user's own files under the names the engine goes to beside its destination.
    for (const fs::path& dir : {downloads, elsewhere}) {
      write_file(dir / c.name, "the user's own");
      write_file(dir / (c.name + ".wkdownload"), "the user's other");
    }
    const std::string path = "/swapped/" + std::to_string(++n);
    auto held = of_size("attachment; filename=\"" + c.name + "\"", ++size);
    held.held = true;
    app_server->attachment(path, std::move(held));
    frame(app_server->url(path));
    ASSERT_TRUE(pump_until([&] { return under_way(downloads, 1); }, 30s));
    const auto staging = staging_folders(downloads);
    ASSERT_EQ(staging.size(), 1u);
    c.swap(staging[0]);
    app_server->release(path);
    auto lines = wait_for_lines("download of " + app_server->url(path) + " ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" saved to " + c.lands.string()), std::string::npos) << lines[0];
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.lands)));
    EXPECT_TRUE(holds_pattern(c.lands, size)) << "the bytes arrive whole";
    for (const fs::path& dir : {downloads, elsewhere}) {
      if (!fs::exists(dir / c.name) && dir == downloads) continue;  // a download folder made new by the swap
      EXPECT_EQ(read_file(dir / c.name), "the user's own") << dir;
      EXPECT_EQ(read_file(dir / (c.name + ".wkdownload")), "the user's other") << dir;
    }
    EXPECT_EQ(contents(elsewhere).size(), 2u) << ::testing::PrintToString(contents(elsewhere));
  }
}

TEST_F(Downloads, ADownloadFolderThatIsALinkOfTheUsersOwnIsFollowedOnceAndNamedAsTheUserNamedIt) {
  const fs::path disk = home->path() / "disk";
  fs::remove_all(downloads);
  fs::create_directory(disk);
  fs::create_symlink(disk, downloads);
  app_server->attachment("/on-disk", with_body("attachment; filename=\"report.csv\"", "today"));
  frame(app_server->url("/on-disk"));
  auto lines = wait_for_lines("download of " + app_server->url("/on-disk") + " saved to " + (downloads / "report.csv").string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(contents(disk), (std::map<std::string, std::string>{{"report.csv", "today"}}));
  EXPECT_TRUE(fs::is_symlink(downloads));
}

TEST_F(Downloads, ADownloadStillRunningWhenTheWindowClosesLeavesNothing) {
  write_file(downloads / "till.bin", "the user's own");
  auto held = of_size("attachment; filename=\"till.bin\"", 4 * kMiB);
  held.held = true;
  app_server->attachment("/running", std::move(held));
  frame(app_server->url("/running"));
  ASSERT_TRUE(pump_until([&] { return under_way(downloads, 1); }, 30s));
  shell->main().close();
  ASSERT_TRUE(pump_until([&] { return !shell->main().is_open(); }, 10s));
  auto lines = lines_with("download of " + app_server->url("/running") + " cancelled: window main closed");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(contents(downloads), (std::map<std::string, std::string>{{"till.bin", "the user's own"}}));
  // Whatever the engine still does with it after the close.
  app_server->release("/running");
  pump_for(500ms);
  EXPECT_EQ(contents(downloads), (std::map<std::string, std::string>{{"till.bin", "the user's own"}}));
}

// The start removes only the folders the shell made for downloads that a run left behind, and
// those only when they hold nothing but the shell's mark and one download's files. Every other
// entry of the pattern's name stays whole and is logged once: the user's own folder with a tree
// in it, a deep one, one with the mark beside a folder, a link or a second download.
TEST_F(Downloads, TheStartRemovesWhatTheShellLeftAndKeepsEveryOtherFolderOfTheNameWhole) {
  shell.reset();
  auto put = [](const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    write_file(file, bytes);
  };
  const fs::path victim = home->path() / "victim.txt";
  put(victim, "the user's own");
  const std::string prefix = ".tillhost-download-";
  // What a run that ended in the middle of two downloads left: folders of the shell's own making.
  std::vector<std::string> left;
  for (const char* name : {"report.csv", ""}) {
    auto made = platform::StagingFolder::make(downloads, prefix);
    ASSERT_TRUE(made) << made.error();
    left.push_back(made->path().filename().string());
    if (*name != '\0') {
      put(made->path() / name, "");
      put(made->path() / (std::string(name) + ".wkdownload"), std::string(4096, 'x'));
    }
  }  // let go without a removal, as a crash does
  // The user's own folders of that name.
  const fs::path backup = downloads / (prefix + "backup");
  put(backup / "notes.txt", "notes");
  put(backup / "2024" / "photos" / "holiday.jpg", "a photo");
  put(downloads / (prefix + "nomark") / "notes.txt", "notes");
  fs::path deep = downloads / (prefix + "deep01");
  for (int level = 0; level <= 11; ++level, deep /= "level") put(deep / "file.txt", std::to_string(level));
  // Folders with the shell's mark and more than one download's files, and one whose mark is a link.
  auto marked = [&](const std::string& name) {
    const fs::path folder = downloads / (prefix + name);
    put(folder / ".staging-mark", "made for one download; removed with it\n");
    return folder;
  };
  put(marked("infold") / "inner" / "part", "part");
  fs::create_symlink(victim, marked("linked") / "report.csv");
  const fs::path two = marked("twodls");
  put(two / "a.csv", "a");
  put(two / "b.csv", "b");
  const fs::path link_mark = downloads / (prefix + "lnkmrk");
  fs::create_directories(link_mark);
  fs::create_symlink(victim, link_mark / ".staging-mark");
  put(link_mark / "report.csv", "kept");
  // Entries of the name that are no folders, and names that only look like it.
  const fs::path elsewhere = home->path() / "elsewhere";
  put(elsewhere / "keep.txt", "kept");
  fs::create_symlink(elsewhere, downloads / (prefix + "LINK00"));
  put(downloads / (prefix + "file00"), "a file");
  for (const std::string& name : {prefix + "abc12", prefix + "abc1234", std::string("tillhost-download-abc123"), prefix + "ab.123", prefix}) {
    put(downloads / name / "keep", name);
  }
  put(downloads / "sub" / (prefix + "SUB000") / "keep", "kept");
  auto kept = tree(downloads);
  for (const auto& name : left) {
    std::erase_if(kept, [&](const auto& entry) { return entry.first.starts_with(name); });
  }

  shell = TestShell::start();
  ASSERT_TRUE(wait_loaded(shell->main(), "tillhost://"));
  EXPECT_EQ(lines_with("removed 2 unfinished downloads an earlier run left in " + downloads.string()).size(), 1u);
  EXPECT_EQ(tree(downloads), kept);
  EXPECT_EQ(read_file(victim), "the user's own");
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "kept");
  const std::pair<std::string, std::string> logged[] = {
      {"backup", "it holds a folder, 2024"},
      {"nomark", "it holds no .staging-mark, so it was not made for a download"},
      {"deep01", "it holds a folder, level"},
      {"infold", "it holds a folder, inner"},
      {"linked", "it holds report.csv, which is not a regular file"},
      {"twodls", "it holds the files of more than one download"},
      {"lnkmrk", "its .staging-mark is not a regular file"},
      {"LINK00", "it is a link, not a folder"},
      {"file00", "it is not a folder"},
  };
  for (const auto& [name, why] : logged) {
    SCOPED_TRACE(name);
    const auto lines = lines_with("the download folder " + downloads.string() + " holds " + prefix + name + ",");
    ASSERT_EQ(lines.size(), 1u) << "logged once";
    EXPECT_NE(lines[0].find(" which is left as it is: " + why), std::string::npos) << lines[0];
  }
  EXPECT_EQ(lines_with("which is left as it is").size(), std::size(logged)) << "names not of the pattern are not logged";
}

// A download under way in a shell that SIGKILL ends leaves its folder behind; the next start
// removes it, and nothing else.
TEST_F(Downloads, WhatADownloadCutBySigkillLeftIsRemovedAtTheNextStart) {
  constexpr const char* kRole = "TILLHOST_TEST_KILLED_DOWNLOAD";
  constexpr const char* kFolder = "TILLHOST_TEST_KILLED_DOWNLOAD_FOLDER";
  if (in_child_role(kRole)) {
    // The shell that is killed: its downloads go to the folder of the test that started it.
    write_file(user_dirs, std::string("XDG_DOWNLOAD_DIR=\"") + std::getenv(kFolder) + "\"\n");
    g_reload_user_special_dirs_cache();
    const fs::path folder = std::getenv(kFolder);
    auto held = of_size("attachment; filename=\"report.csv\"", 8 * kMiB);
    held.held = true;
    app_server->attachment("/killed", std::move(held));
    frame(app_server->url("/killed"));
    ASSERT_TRUE(pump_until([&] { return under_way(folder, 1); }, 30s));
    std::cout << "UNDER WAY" << std::endl;
    pump_for(60s);  // until the test kills it
    return;
  }
  write_file(downloads / "report.csv", "the user's own");
  auto child = start_child_role(kRole, {{kFolder, downloads.string()}});
  ASSERT_TRUE(child) << child.error();
  KillOnExit reap(*child);
  ASSERT_TRUE(read_line_starting(*child, "UNDER WAY"));
  auto left = staging_folders(downloads);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(child->kill());
  (void)child->wait();
  // The engine's own process may still remove its files once the shell is gone; the folder and
  // its mark stay.
  EXPECT_TRUE(contents(left[0]).contains(".staging-mark")) << ::testing::PrintToString(contents(left[0]));

  shell.reset();
  shell = TestShell::start();
  ASSERT_TRUE(wait_loaded(shell->main(), "tillhost://"));
  EXPECT_EQ(lines_with("removed 1 unfinished download an earlier run left in " + downloads.string()).size(), 1u);
  EXPECT_TRUE(lines_with("which is left as it is").empty());
  EXPECT_EQ(contents(downloads), (std::map<std::string, std::string>{{"report.csv", "the user's own"}}));
}

// A download folder that is a file, or that cannot be read, is said to be so at the start, not
// taken for a folder a run left; and downloads are refused with their own text.
TEST_F(Downloads, ADownloadFolderThatIsAFileOrCannotBeReadIsLoggedAsSuch) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string logged;
  };
  const Case cases[] = {
      {"a file", [&] { write_file(downloads, "a file"); }, " is not a folder;"},
      {"unreadable", [&] { fs::create_directories(downloads); fs::permissions(downloads, fs::perms::none); },
       " cannot be read: Permission denied (os error 13);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "unreadable" && ::geteuid() == 0) continue;  // root reads any folder
    shell.reset();
    log = std::make_unique<hwtest::LogCapture>(common::log::kDesktop);
    fs::remove_all(downloads);
    c.make();
    shell = TestShell::start();
    ASSERT_TRUE(wait_loaded(shell->main(), "tillhost://"));
    const auto lines = lines_with("the download folder " + downloads.string() + c.logged);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log->lines());
    EXPECT_NE(lines[0].find("nothing an earlier run may have left in it is removed"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines_with("which is left as it is").empty());
    EXPECT_TRUE(lines_with("cannot be removed").empty());
    if (fs::is_directory(fs::symlink_status(downloads))) fs::permissions(downloads, fs::perms::owner_all);
  }
  fs::remove_all(downloads);
  fs::create_directories(downloads);
}

TEST_F(Downloads, ADownloadFolderThatIsNotThereRefusesTheDownloadAndIsNotMade) {
  fs::remove_all(downloads);
  app_server->attachment("/nowhere", with_body("attachment; filename=\"report.csv\"", "today"));
  const std::string url = app_server->url("/nowhere");
  frame(url);
  auto lines = wait_for_lines("download of " + url + " refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no folder of its own can be made in the download folder " + downloads.string() +
                          ": No such file or directory (os error 2)"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(fs::exists(downloads));
  EXPECT_EQ(contents(home->path()), (std::map<std::string, std::string>{}));
}

TEST_F(Downloads, TwoDownloadsOfOneNameAtOnceLandUnderTwoNames) {
  write_file(downloads / "z-report.csv", "kept");
  // Each body holds back until both downloads have their files: both are under way at once.
  for (auto [path, size] : {std::pair{"/twice/1", 3 * kMiB}, std::pair{"/twice/2", 2 * kMiB}}) {
    auto a = of_size("attachment; filename=\"twice.bin\"", size);
    a.held = true;
    app_server->attachment(path, std::move(a));
  }
  frame(app_server->url("/twice/1"));
  frame(app_server->url("/twice/2"));
  ASSERT_TRUE(pump_until([&] { return under_way(downloads, 2); }, 30s)) << ::testing::PrintToString(contents(downloads));
  app_server->release("/twice/1");
  app_server->release("/twice/2");
  auto lines = wait_for_lines(" saved to ", 2);
  ASSERT_EQ(lines.size(), 2u);
  auto now = contents(downloads);
  ASSERT_EQ(now.size(), 3u) << "two new files beside the one that was there";
  EXPECT_EQ(now["z-report.csv"], "kept");
  ASSERT_TRUE(now.contains("twice.bin") && now.contains("twice (1).bin"));
  // Which one came first is the network's choice; each is whole.
  const std::size_t first = fs::file_size(downloads / "twice.bin");
  const std::size_t second = fs::file_size(downloads / "twice (1).bin");
  EXPECT_EQ(std::set<std::size_t>({first, second}), (std::set<std::size_t>{3 * kMiB, 2 * kMiB}));
  EXPECT_TRUE(holds_pattern(downloads / "twice.bin", first));
  EXPECT_TRUE(holds_pattern(downloads / "twice (1).bin", second));
}

TEST_F(Downloads, UnsafeSuggestedNamesAreMadePlainOrRefusedAndNeverReachOutside) {
  const std::string dispositions[] = {
      "attachment; filename=\"../../escape.txt\"",
      "attachment; filename=\"/tmp/absolute.txt\"",
      "attachment; filename=\"..\"",
      "attachment; filename=\".\"",
      "attachment; filename=\".bashrc\"",
      "attachment; filename*=UTF-8''..%2F..%2Fencoded.txt",
      "attachment; filename*=UTF-8''nul%00.desktop",
      "attachment; filename=\"\"",
  };
  int n = 0;
  for (const auto& disposition : dispositions) {
    SCOPED_TRACE(disposition);
    const std::string path = "/unsafe/" + std::to_string(++n);
    app_server->attachment(path, with_body(disposition, "bytes " + std::to_string(n)));
    const std::string url = app_server->url(path);
    frame(url);
    pump_until([&] { return !lines_with("download of " + url + " saved to").empty() || !lines_with("download of " + url + " refused").empty(); },
               30s);
    auto saved = lines_with("download of " + url + " saved to");
    auto refused = lines_with("download of " + url + " refused");
    ASSERT_EQ(saved.size() + refused.size(), 1u) << "each is decided once";
  }
  // Everything that was written lies directly in the download folder, a plain visible file.
  for (const auto& [name, bytes] : contents(downloads)) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(name.starts_with('.'));
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_TRUE(bytes.starts_with("bytes ")) << bytes;
  }
  EXPECT_EQ(contents(home->path()), (std::map<std::string, std::string>{{"Downloads", "<folder>"}}));
  EXPECT_FALSE(fs::exists("/tmp/absolute.txt"));
}

TEST_F(Downloads, AFolderThatCannotBeWrittenRefusesTheDownloadAndTheWindowStaysUp) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  write_file(downloads / "report.csv", "yesterday");
  fs::permissions(downloads, fs::perms::owner_read | fs::perms::owner_exec);
  app_server->attachment("/locked", with_body("attachment; filename=\"report.csv\"", "today"));
  const std::string url = app_server->url("/locked");
  frame(url);
  auto lines = wait_for_lines("download of " + url + " refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no folder of its own can be made in the download folder " + downloads.string() +
                          ": Permission denied (os error 13)"),
            std::string::npos)
      << lines[0];
  fs::permissions(downloads, fs::perms::owner_all);
  EXPECT_EQ(contents(downloads), (std::map<std::string, std::string>{{"report.csv", "yesterday"}}));
  ASSERT_TRUE(shell->main().is_open());
  auto answer = run_js(shell->main(), "return document.title;");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "till");
}

TEST_F(Downloads, ADownloadThatBreaksOffRemovesOnlyItsOwnFile) {
  write_file(downloads / "broken.bin", "the user's own");
  auto broken = of_size("attachment; filename=\"broken.bin\"", 4 * kMiB);
  broken.break_after = 1 * kMiB;
  app_server->attachment("/broken", std::move(broken));
  const std::string url = app_server->url("/broken");
  frame(url);
  auto lines = wait_for_lines("download of " + url + " failed");
  ASSERT_EQ(lines.size(), 1u);
  pump_for(200ms);
  EXPECT_EQ(contents(downloads), (std::map<std::string, std::string>{{"broken.bin", "the user's own"}}));
}

// Attachments of the application's own origin cut short, and answers whose length cannot be held
// against what arrived. The engine ends some of them as if they were whole (the server's close
// before the announced length, a negative or overlong length). None is saved under its name, no
// folder of the host's is left, and each failure is logged with its text. Whole attachments of
// the same size beside them, plain, chunked and compressed, land.
TEST_F(Downloads, AnAttachmentCutShortIsNeverSavedAndAWholeOneOfTheSameSizeIs) {
  RawHttpServer raw;
  constexpr std::size_t kAnnounced = 5'000'000;
  constexpr std::size_t kSent = 3'000'000;
  const std::string body = pattern_bytes(kAnnounced);
  auto head = [](const std::string& name, const std::string& framing) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"\r\n" + framing;
  };
  const std::string closing_length = "Content-Length: 5000000\r\nConnection: close\r\n";
  const std::string chunks = "Transfer-Encoding: chunked\r\nConnection: close\r\n";
  const std::string compressed = gzipped(body);
  ASSERT_FALSE(compressed.empty());
  struct Case {
    const char* what;
    std::string name;
    RawHttpServer::Reply reply;
    // What the failure's log line says after "failed: " (the engine's own text where it notices
    // the cut itself); nothing for a whole one, which is saved.
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"Content-Length, then the server's close", "cut-close.bin",
       {head("cut-close.bin", closing_length), body.substr(0, kSent)}, "it ended after 3000000 of 5000000 bytes"},
      {"Content-Length, then a kept-alive connection's close", "cut-kept.bin",
       {head("cut-kept.bin", "Content-Length: 5000000\r\n"), body.substr(0, kSent)}, "Connection terminated unexpectedly"},
      {"chunked, cut inside a chunk, no last chunk", "cut-chunked.bin",
       {head("cut-chunked.bin", chunks), chunked(body.substr(0, kSent), 64 * 1024, false).substr(0, 2'000'000)},
       "Connection terminated unexpectedly"},
      {"a reset", "cut-reset.bin", {head("cut-reset.bin", closing_length), body.substr(0, kSent), RawHttpServer::End::reset},
       "Error receiving data: Connection reset by peer"},
      {"a negative length", "cut-negative.bin",
       {head("cut-negative.bin", "Content-Length: -5\r\nConnection: close\r\n"), body.substr(0, 3000)},
       "the length it announced, \"-5\", is not a number"},
      {"a length beyond 64 bits", "cut-overlong.bin",
       {head("cut-overlong.bin", "Content-Length: 99999999999999999999999\r\nConnection: close\r\n"), body.substr(0, 3000)},
       "it ended after 3000 bytes, and the length it announced, \"99999999999999999999999\", is not a number"},
      {"two lengths", "cut-two.bin",
       {head("cut-two.bin", "Content-Length: 3000\r\nContent-Length: 5000\r\nConnection: close\r\n"), body.substr(0, 3000)},
       "it ended after 3000 bytes, and the length it announced, \"3000, 5000\", is not a number"},
      {"a length with a sign", "cut-signed.bin",
       {head("cut-signed.bin", "Content-Length: +3000\r\nConnection: close\r\n"), body.substr(0, 3000)},
       "it ended after 3000 bytes, and the length it announced, \"+3000\", is not a number"},
      {"whole, Content-Length", "whole.bin", {head("whole.bin", closing_length), body}, std::nullopt},
      {"whole, chunked", "whole-chunked.bin", {head("whole-chunked.bin", chunks), chunked(body, 64 * 1024, true)}, std::nullopt},
      // The length counts the encoded bytes, the engine the decoded ones it writes.
      {"whole, compressed", "whole-compressed.bin",
       {head("whole-compressed.bin",
             "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(compressed.size()) + "\r\nConnection: close\r\n"),
        compressed},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/" + c.name;
    raw.reply(path, c.reply);
    const std::string url = raw.url(path);
    frame(url);
    auto lines = wait_for_lines("download of " + url + " ");
    ASSERT_EQ(lines.size(), 1u) << "each is decided once";
    if (c.failure) {
      EXPECT_NE(lines[0].find("download of " + url + " failed: "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(*c.failure), std::string::npos) << lines[0];
      EXPECT_FALSE(fs::exists(fs::symlink_status(downloads / c.name)));
    } else {
      EXPECT_NE(lines[0].find(" saved to " + (downloads / c.name).string()), std::string::npos) << lines[0];
      EXPECT_TRUE(holds_pattern(downloads / c.name, kAnnounced)) << "the bytes arrive whole";
    }
    EXPECT_TRUE(staging_folders(downloads).empty());
  }
  pump_for(300ms);
  EXPECT_EQ(contents(downloads), (std::map<std::string, std::string>{
                                     {"whole.bin", "<large>"}, {"whole-chunked.bin", "<large>"}, {"whole-compressed.bin", "<large>"}}));
}

// The data: exports of a srcdoc frame and of an about:blank frame have the origin of the page
// that made them, though their own address has none: the application's are saved whole, a
// foreign frame's stay refused.
TEST_F(Downloads, SrcdocAndAboutBlankFramesExportAsThePageThatMadeThem) {
  const std::string bytes = pattern_bytes(200 * 1024);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  const std::string ledger = std::string("data:application/octet-stream;base64,") + encoded;
  g_free(encoded);
  auto js = [&](const std::string& body) {
    auto done = run_js(shell->main(), body + " return true;");
    ASSERT_TRUE(done) << done.error();
  };
  // A srcdoc frame of the application's page whose own script exports.
  js("const f = document.createElement('iframe'); f.srcdoc = " + common::Json(clicking_page(common::Json(ledger).dump(), "srcdoc.bin")).dump() +
     "; document.body.appendChild(f);");
  auto saved = wait_for_lines(" saved to " + (downloads / "srcdoc.bin").string());
  EXPECT_EQ(saved.size(), 1u);
  // An about:blank frame that the page writes its link into and clicks.
  js("const f = document.createElement('iframe'); document.body.appendChild(f); const d = f.contentDocument; "
     "const a = d.createElement('a'); a.href = 'data:text/csv,blank%2C1'; a.download = 'blank.csv'; d.body.appendChild(a); a.click();");
  saved = wait_for_lines("download of data:text/csv,blank%2C1 saved to " + (downloads / "blank.csv").string());
  EXPECT_EQ(saved.size(), 1u);
  // An about:blank frame whose own script clicks a link that never enters its document.
  js("const f = document.createElement('iframe'); document.body.appendChild(f); f.contentWindow.eval(\"const a = "
     "document.createElement('a'); a.href = 'data:text/csv,blank%2C2'; a.download = 'detached.csv'; a.click();\");");
  saved = wait_for_lines("download of data:text/csv,blank%2C2 saved to " + (downloads / "detached.csv").string());
  EXPECT_EQ(saved.size(), 1u);

  // The same from frames a 127.0.0.2 frame makes. The page's script is in a script element, so
  // the frame's own markup hides its end tag.
  auto in_script = [](std::string html) {
    for (auto at = html.find("</"); at != std::string::npos; at = html.find("</", at + 3)) html.replace(at, 2, "<\\/");
    return html;
  };
  remote->page("/srcdoc-maker.html",
               "<!doctype html><body><script>const f = document.createElement('iframe'); f.srcdoc = " +
                   in_script(common::Json(clicking_page(R"js("data:text/plain,remote%20srcdoc")js", "till.desktop")).dump()) +
                   "; document.body.appendChild(f);</script>");
  remote->page("/blank-maker.html",
               "<!doctype html><body><script>const f = document.createElement('iframe'); document.body.appendChild(f); "
               "const d = f.contentDocument; const a = d.createElement('a'); a.href = 'data:text/plain,remote%20blank'; "
               "a.download = 'till.desktop'; d.body.appendChild(a); a.click();</script>");
  const std::string not_ours = "it was started by a frame of " + remote->origin() + ", which is not an origin of the pages of window main";
  for (const auto& [page, address] : {std::pair{"/srcdoc-maker.html", "data:text/plain,remote%20srcdoc"},
                                      std::pair{"/blank-maker.html", "data:text/plain,remote%20blank"}}) {
    SCOPED_TRACE(page);
    frame(remote->url(page));
    auto lines = wait_for_lines(std::string("download of ") + address + " ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" refused: " + not_ours), std::string::npos) << lines[0];
  }
  pump_for(300ms);
  auto now = contents(downloads);
  EXPECT_EQ(now.size(), 3u) << ::testing::PrintToString(now);
  EXPECT_TRUE(holds_pattern(downloads / "srcdoc.bin", bytes.size()));
  EXPECT_EQ(now["blank.csv"], "blank,1");
  EXPECT_EQ(now["detached.csv"], "blank,2");
}

// The download objects the engine starts, for a test that cancels one as a user would.
void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  static_cast<std::vector<WebKitDownload*>*>(data)->push_back(WEBKIT_DOWNLOAD(g_object_ref(download)));
}

TEST_F(Downloads, ACancelledDownloadRemovesOnlyItsOwnFile) {
  write_file(downloads / "held.bin", "the user's own");
  std::vector<WebKitDownload*> started;
  auto* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(shell->main().native_web_view()));
  const gulong handler = g_signal_connect(context, "download-started", G_CALLBACK(on_started), &started);
  // The body is never released: the download stays under way until cancelled.
  auto held = of_size("attachment; filename=\"held.bin\"", kMiB);
  held.held = true;
  app_server->attachment("/held", std::move(held));
  frame(app_server->url("/held"));
  ASSERT_TRUE(pump_until([&] { return under_way(downloads, 1); }, 30s)) << "the download's own folder is made";
  ASSERT_EQ(started.size(), 1u);
  webkit_download_cancel(started[0]);
  auto lines = wait_for_lines("download of " + app_server->url("/held") + " failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(contents(downloads), (std::map<std::string, std::string>{{"held.bin", "the user's own"}}));
  g_signal_handler_disconnect(context, handler);
  for (auto* d : started) g_object_unref(d);
}

}  // namespace
}  // namespace tillhost::test
