/*
 * Runs the game scan against throwaway game folders, a fake registry and a controlled environment,
 * then compares the installs it finds, and the state of their plug-in, with the expected ones.
 * World builds those surroundings, and its sources() packs them into the ScanSources that
 * scan_game_installs reads, so a test puts its folders, variables and registry values in place
 * before it scans. The table in Cases gives each setup a World of its own, while the other tests
 * use the one the fixture inherits. The last tests go past a plain scan: one publishes the result
 * into a shared list, one installs the plug-in and scans again.
 */
#include "app/game_discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "installer_fixture.hpp"
#include "support/hostile_files.hpp"

namespace drovara::app::installer::test {
namespace {

// One expected install. The plug-in path is not listed, because Cases derives it from the folder
// with plugin_dll_path.
struct Expect {
  std::string_view name;
  std::string dir;  // relative to the test's folder
  PluginFileStatus status;
};

// Fresh folders, registry and environment: a home folder, the program's own plug-in copy.
struct World {
  World() {
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    // Has to come before any call of sources(), whose Steam roots depend on HOME. It also unsets
    // the override variables, so a World starts without those an earlier case set in the same
    // process.
    isolate_env(env_, home_);
    own_ = tmp_ / "own" / std::string(kPluginFileName);
    fs::create_directories(own_.parent_path());
    testing::write_file(own_, "plug-in v2");
  }
  ScanSources sources() const {
    ScanSources s;
    s.plugin_source = own_;
    // The digest of the very bytes the constructor wrote to own_. A game folder holding "plug-in
    // v2" therefore rates Ok, and one holding "plug-in v1" rates Outdated.
    s.expected_sha256 = sha256_hex("plug-in v2");
    // A plain pointer into this World, so the returned sources must not be used after the World is
    // gone.
    s.registry = &registry_;
    s.extra_steam_roots = platform_steam_roots();  // under HOME
    return s;
  }
  fs::path at(const std::string& rel) const { return tmp_ / rel; }
  void vdf(const std::string& steam_root, const std::string& text) {
    fs::create_directories(at(steam_root) / "steamapps");
    testing::write_file(at(steam_root) / "steamapps" / "libraryfolders.vdf", text);
  }
  // One "path" line as it stands in a library file. The path goes in as it is, without doubling
  // backslashes; the case on doubled backslashes writes its lines by hand for that reason.
  static std::string path_line(const fs::path& p) { return "\t\t\"path\"\t\t\"" + p.string() + "\"\n"; }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  FakeRegistry registry_;
  fs::path home_;
  fs::path own_;
};

// Inheriting World lets the test bodies call at(), vdf() and sources() directly.
class GameDiscovery : public ::testing::Test, public World {};

TEST_F(GameDiscovery, Cases) {
  struct Case {
    const char* label;
    std::function<void(World&)> setup;
    std::vector<Expect> expect;
  };
  using S = PluginFileStatus;
  const std::vector<Case> cases = {
      {"nothing installed", [](World&) {}, {}},
      {"override folders of both games, American Truck Simulator first",
       [](World& t) {
         // The variables are set in the opposite order to the expected list, which shows that the
         // result order does not come from the setup.
         t.env_.set("ETS2_GAME_DIR", make_game(t.at("ets2"), kEts2).string());
         t.env_.set("ATS_GAME_DIR", make_game(t.at("ats"), kAts).string());
       },
       {{kAts, "ats", S::Missing}, {kEts2, "ets2", S::Missing}}},
      {"override without the executable is ignored, the Steam copy is found",
       [](World& t) {
         // The false leaves the binary folder in place without the executable, which is enough to
         // reject an override. The Steam copy made below has no executable either and is still
         // found, so the two kinds of folder are held to different rules.
         t.env_.set("ETS2_GAME_DIR", make_game(t.at("bad"), kEts2, false).string());
         set_steam_path(t.registry_, t.at("steam"));
         make_steam_game(t.at("steam"), kEts2);
       },
       {{kEts2, "steam/steamapps/common/Euro Truck Simulator 2", S::Missing}}},
      {"valid override beats the Steam copy, empty override ignored",
       [](World& t) {
         t.env_.set("ETS2_GAME_DIR", make_game(t.at("mine"), kEts2).string());
         // An empty value counts as no override: American Truck Simulator still comes from the
         // Steam library, while Euro Truck Simulator 2 comes from "mine" although Steam has a copy
         // too.
         t.env_.set("ATS_GAME_DIR", "");
         set_steam_path(t.registry_, t.at("steam"));
         make_steam_game(t.at("steam"), kEts2);
         make_steam_game(t.at("steam"), kAts);
       },
       {{kAts, "steam/steamapps/common/American Truck Simulator", S::Missing}, {kEts2, "mine", S::Missing}}},
      {"user Steam path gone from disk falls through to the machine's",
       [](World& t) {
         // This folder is never created, so the per-user value leads nowhere and the per-machine
         // value set next supplies the root.
         set_steam_path(t.registry_, t.at("old-steam"));
         set_install_path(t.registry_, t.at("steam"));
         make_steam_game(t.at("steam"), kAts);
       },
       {{kAts, "steam/steamapps/common/American Truck Simulator", S::Missing}}},
      {"several libraries: root first, then libraries in file order",
       [](World& t) {
         set_steam_path(t.registry_, t.at("steam"));
         fs::create_directories(t.at("steam"));
         make_steam_game(t.at("lib1"), kAts);
         make_steam_game(t.at("lib2"), kAts);
         make_steam_game(t.at("lib2"), kEts2);
         make_steam_game(t.at("steam"), kEts2);
         // Block 1 names a folder that does not exist and then lib1; block 2 names lib2 and then
         // lib1 again. American Truck Simulator is in lib1 and lib2, and the first in file order,
         // lib1, wins. Euro Truck Simulator 2 is in the root and in lib2, and the root wins. Each
         // game is listed once, despite the root and lib1 being named again.
         t.vdf("steam", "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n" + path_line(t.at("steam")) + "\t}\n\t\"1\"\n\t{\n" +
                            path_line(t.at("missing-lib")) + path_line(t.at("lib1")) + "\t}\n\t\"2\"\n\t{\n" +
                            path_line(t.at("lib2")) + path_line(t.at("lib1")) + "\t}\n}\n");
       },
       {{kAts, "lib1/steamapps/common/American Truck Simulator", S::Missing},
        {kEts2, "steam/steamapps/common/Euro Truck Simulator 2", S::Missing}}},
      {"library keys in any case, doubled backslashes made single, value-less line skipped",
       [](World& t) {
         set_steam_path(t.registry_, t.at("steam"));
         fs::create_directories(t.at("steam"));
         // In the C++ source this is the folder name lib\one with a single backslash. The file
         // below spells it with two, so the game is found only if the pair is made single.
         make_steam_game(t.at("lib\\one"), kAts);
         make_steam_game(t.at("lib3"), kEts2);
         // The middle line has a key and no value. It must neither end the reading nor take the
         // value of the line after it, or lib3 would be lost.
         t.vdf("steam", "\"PATH\" \"" + t.at("lib\\\\one").string() + "\"\n\"path\"\n\"Path\"\t\"" +
                            t.at("lib3").string() + "\"\n");
       },
       {{kAts, "lib\\one/steamapps/common/American Truck Simulator", S::Missing},
        {kEts2, "lib3/steamapps/common/Euro Truck Simulator 2", S::Missing}}},
      {"library file that is not UTF-8 is ignored",
       [](World& t) {
         set_steam_path(t.registry_, t.at("steam"));
         fs::create_directories(t.at("steam"));
         make_steam_game(t.at("lib1"), kAts);
         // The first line is readable and names a real library, yet the two bad bytes on the next
         // line discard the whole file.
         t.vdf("steam", "\"path\" \"" + t.at("lib1").string() + "\"\n\xff\xfe\n");
       },
       {}},
#ifndef _WIN32  // Steam's folders under a Linux home, linked as Steam links them
      {"Linux Steam folders under the home folder",
       [](World& t) {
         fs::create_directories(t.at("home/.local/share/Steam"));
         fs::create_directories(t.at("home/.steam"));
         // Both names lead to one Steam folder. The game in it is expected once, under the real
         // folder and not under the link.
         fs::create_directory_symlink(t.at("home/.local/share/Steam"), t.at("home/.steam/steam"));
         make_steam_game(t.at("home/.local/share/Steam"), kEts2);
         make_steam_game(t.at("games-disk"), kAts);
         t.vdf("home/.local/share/Steam",
               path_line(t.at("home/.local/share/Steam")) + path_line(t.at("games-disk")));
       },
       {{kAts, "games-disk/steamapps/common/American Truck Simulator", S::Missing},
        {kEts2, "home/.local/share/Steam/steamapps/common/Euro Truck Simulator 2", S::Missing}}},
#endif
      {"plug-in states: identical ok, different outdated",
       [](World& t) {
         t.env_.set("ETS2_GAME_DIR", make_game(t.at("ets2"), kEts2).string());
         t.env_.set("ATS_GAME_DIR", make_game(t.at("ats"), kAts).string());
         put_plugin(t.at("ets2"), "plug-in v2");
         put_plugin(t.at("ats"), "plug-in v1");
       },
       {{kAts, "ats", S::Outdated}, {kEts2, "ets2", S::Ok}}},
      {"a folder at the plug-in path, or no plugins folder, is missing",
       [](World& t) {
         t.env_.set("ETS2_GAME_DIR", make_game(t.at("ets2"), kEts2).string());
         t.env_.set("ATS_GAME_DIR", make_game(t.at("ats"), kAts).string());
         // Puts a folder exactly where the plug-in file belongs. The other game has no plugins
         // folder at all, and both must give Missing, not an error or Outdated.
         fs::create_directories(plugin_dll_path(t.at("ats")));
       },
       {{kAts, "ats", S::Missing}, {kEts2, "ets2", S::Missing}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new World for each case, besides the one the fixture holds, keeps folders and registry
    // values from reaching the next case.
    World t;
    c.setup(t);
    std::vector<GameInstall> expected;
    for (const auto& e : c.expect) {
      const fs::path dir = t.at(e.dir);
      expected.push_back({std::string(e.name), dir, plugin_dll_path(dir), e.status});
    }
    // Compares whole vectors, so the order, the number of installs, both paths and the status all
    // have to match.
    EXPECT_EQ(scan_game_installs(t.sources()), expected);
  }
}

// What another program may put at libraryfolders.vdf is ignored at once: the libraries it
// names are not looked at.
TEST_F(GameDiscovery, AnOversizedOrNonRegularLibraryFileIsIgnoredAtOnce) {
  set_steam_path(registry_, at("steam"));
  make_steam_game(at("lib1"), kAts);
  const fs::path file = at("steam") / "steamapps" / "libraryfolders.vdf";
  const std::string listing = path_line(at("lib1"));
  vdf("steam", listing);
  // Without this check the empty results below would prove nothing, since a listing that never
  // worked would give them too.
  ASSERT_EQ(scan_game_installs(sources()).size(), 1u) << "the plain listing names the library";
  for (const auto& hostile : testing::hostile_files(std::size_t{1} << 20, 1)) {
    if (hostile.what == "deep") continue;  // read by lines: nothing nests
    hostile.put(file);
    // Puts the valid listing in front of the oversized content. A reader that took only the first
    // part of the file would find lib1, so an empty result shows that the file is refused as a
    // whole.
    if (hostile.what == "oversized") testing::write_file(file, listing + testing::read_file(file));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(scan_game_installs(sources()).empty()) << hostile.what;
    // The time limit catches a scan that gives the right answer only after waiting on the file or
    // reading through it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kPromptRefusal) << hostile.what;
  }
}

TEST_F(GameDiscovery, NoOwnCopyGivesAnEmptyList) {
  env_.set("ETS2_GAME_DIR", make_game(at("ets2"), kEts2).string());
  env_.set("ATS_GAME_DIR", make_game(at("ats"), kAts).string());
  ScanSources s = sources();
  ASSERT_EQ(scan_game_installs(s).size(), 2u);
  // Both game folders are still there and were found a moment ago; with no plug-in source to
  // install, the scan lists nothing.
  s.plugin_source.reset();
  EXPECT_TRUE(scan_game_installs(s).empty());
}

TEST_F(GameDiscovery, RatesAgainstTheBuiltPlugInNotAStrayBundledCopy) {
  env_.set("ETS2_GAME_DIR", make_game(at("ets2"), kEts2).string());
  put_plugin(at("ets2"), "stray");
  // The bundled copy and the game's copy now hold the same bytes, but the expected digest is still
  // that of "plug-in v2", so the digest decides and the game rates Outdated.
  testing::write_file(own_, "stray");
  ScanSources s = sources();
  EXPECT_EQ(scan_game_installs(s).at(0).status, PluginFileStatus::Outdated);
  s.expected_sha256.clear();  // no built digest: the bundled copy is the reference
  EXPECT_EQ(scan_game_installs(s).at(0).status, PluginFileStatus::Ok);
  fs::remove(own_);
  // With neither a digest nor a readable bundled copy there is nothing to match. The source path
  // is still set, so the game stays listed, as Outdated.
  EXPECT_EQ(scan_game_installs(s).at(0).status, PluginFileStatus::Outdated);
}

TEST_F(GameDiscovery, PublishReplacesTheListAndClearsBusy) {
  auto list = std::make_shared<InstallList>();
  auto busy = std::make_shared<std::atomic<bool>>(true);
  // An old entry that the new scan cannot find. It has to vanish, which tells replacing the list
  // from adding to it.
  list->installs.push_back({"Gone", at("gone"), plugin_dll_path(at("gone")), PluginFileStatus::Ok});
  env_.set("ATS_GAME_DIR", make_game(at("ats"), kAts).string());
  // Called directly on the test's thread, so the list and the flag can be checked as soon as it
  // returns.
  discover_game_installs(list, busy, sources());
  EXPECT_FALSE(busy->load());
  const auto got = list->copy();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, kAts);
}

TEST_F(GameDiscovery, InstallThenRescanShowsOk) {
  env_.set("ETS2_GAME_DIR", make_game(at("ets2"), kEts2).string());
  const ScanSources s = sources();
  ASSERT_EQ(scan_game_installs(s).at(0).status, PluginFileStatus::Missing);
  ASSERT_EQ(install_plugin_dll(at("ets2"), own_, s.expected_sha256).state, "ok");
  // The same ScanSources value serves both scans, so the change from Missing to Ok comes from
  // reading the disk again.
  EXPECT_EQ(scan_game_installs(s).at(0).status, PluginFileStatus::Ok);
}

}  // namespace
}  // namespace drovara::app::installer::test
