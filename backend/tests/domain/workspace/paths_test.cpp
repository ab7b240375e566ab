// Workspace confinement of paths: read and write sides, links, the working folder of commands.
#include "domain/workspace/paths.hpp"

#include "fixtures/scratch_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora {
namespace {
namespace fs = std::filesystem;

class PathsScratch : public fixtures::ScratchTree {};

class Confinement : public PathsScratch {
 protected:
  void SetUp() override {
    PathsScratch::SetUp();
    ws = root / "ws";
    fs::create_directories(ws / "sub" / "deep");
    fs::create_directories(ws / "b" / "c");
    fs::create_directories(root / "ws2");
    fs::create_directories(root / "outside" / "dir");
    fs::create_symlink(root / "outside", ws / "out_link");                  // leaves the workspace
    fs::create_symlink(root / "outside" / "dir", ws / "sub" / "dir_link");  // ".." climbs outside
    fs::create_symlink(ws / "b" / "c", ws / "in_link");                     // stays inside
    fs::create_symlink("../ws2", ws / "rel_link");  // relative, to the sibling
  }
  fs::path ws;
};

TEST_F(Confinement, ReadPaths) {
  const std::string W = ws.string();
  const std::string R = root.string();
  struct Case {
    std::string path;
    std::optional<std::string> resolved;  // none: refused
  } cases[] = {
      {W, W},                                       // the workspace itself
      {"", W},                                      // empty relative path
      {"sub/file.txt", W + "/sub/file.txt"},        // relative: inside the workspace
      {"new/not/yet.txt", W + "/new/not/yet.txt"},  // not existing yet
      {W + "/sub/../sub/deep", W + "/sub/deep"},
      {"../ws2/x", std::nullopt},  // sibling that merely shares the prefix
      {R + "/ws2/x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"out_link/secret", std::nullopt},  // a link out of the workspace
      {"out_link", std::nullopt},
      {"sub/dir_link/../file", std::nullopt},   // ".." after a link climbs from its target
      {"missing/../out_link/x", std::nullopt},  // a missing folder before the link
      {"in_link/../x", W + "/b/x"},             // a link that stays inside
      {"in_link/f", W + "/b/c/f"},
      {"rel_link/y", std::nullopt},  // relative link target
      {"sub/./deep/../../b", W + "/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.resolved) {
      EXPECT_EQ(resolve_and_validate(c.path, W), *c.resolved);
    } else {
      EXPECT_THROW(resolve_and_validate(c.path, W), WorkspaceViolation);
    }
  }
}

TEST_F(Confinement, ViolationMessageNamesBothResolvedPaths) {
  try {
    resolve_and_validate("out_link/secret", ws.string() + "/");
    FAIL() << "not refused";
  } catch (const WorkspaceViolation& e) {
    std::string expected = "Access denied: '" + (root / "outside" / "secret").string() +
                           "' is outside the workspace directory '" + ws.string() + "'";
    EXPECT_EQ(std::string(e.what()), expected);
    EXPECT_EQ(e.workspace, ws.string());
  }
}

TEST_F(Confinement, NoWorkspaceNeverRefuses) {
  fs::current_path(ws);
  for (std::optional<std::string> none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(resolve_and_validate("/etc/passwd", none), "/etc/passwd");
    EXPECT_EQ(resolve_and_validate("out_link/secret", none),
              (root / "outside" / "secret").string());
    EXPECT_EQ(resolve_for_write("notes.txt", none), (ws / "notes.txt").string());
    EXPECT_EQ(validate_cwd(std::string("sub"), none), std::string("sub"));  // unchanged
    EXPECT_EQ(validate_cwd(std::nullopt, none), std::nullopt);
    EXPECT_EQ(get_default_output_dir(none), std::nullopt);
  }
}

TEST_F(Confinement, WritePaths) {
  const std::string W = ws.string();
  EXPECT_EQ(resolve_for_write("notes.txt", W), W + "/velmora_written/notes.txt");
  EXPECT_EQ(resolve_for_write("../notes.txt", W), W + "/notes.txt");  // the workspace's top
  EXPECT_THROW(resolve_for_write("../../notes.txt", W), WorkspaceViolation);
  EXPECT_EQ(resolve_for_write(W + "/sub/a.txt", W), W + "/sub/a.txt");
  EXPECT_THROW(resolve_for_write(W + "/out_link/a.txt", W), WorkspaceViolation);
  EXPECT_EQ(get_default_output_dir(W), W + "/velmora_written");
}

TEST_F(Confinement, WorkingFolderOfCommands) {
  const std::string W = ws.string();
  fs::current_path(root);  // the server's working folder, outside the workspace
  EXPECT_THROW(validate_cwd(std::string("sub"), W), WorkspaceViolation);
  EXPECT_EQ(validate_cwd(std::string("ws/sub"), W), W + "/sub");
  fs::current_path(ws);
  EXPECT_EQ(validate_cwd(std::string("sub"), W), W + "/sub");
  EXPECT_EQ(validate_cwd(std::nullopt, std::string("ws")), std::string("ws"));  // as given
  EXPECT_THROW(validate_cwd(std::string("out_link"), W), WorkspaceViolation);
}

}  // namespace
}  // namespace velmora
