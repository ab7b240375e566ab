// Links inside a workspace that point out of it, on the running backend: grep, glob and the
// full-text index all walk the folder, and none of them may show what lies outside.
#include "fixtures/eventually.hpp"
#include "fixtures/chat_road.hpp"
#include "fixtures/files.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;
using namespace velmora::fixtures::chat_road;
using fixtures::ChatScript;
using fixtures::ModelService;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(LinkedFiles, EveryWalkerSkipsLinksOutOfTheWorkspace) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  fixtures::TempDir tmp;
  fs::path ws = tmp.path() / "ws", outside = tmp.path() / "outside";
  fs::create_directories(ws / "sub");
  fs::create_directories(outside);
  fixtures::write_file(outside / "secret.txt", "outsidetoken\n");
  fixtures::write_file(ws / "inside.txt", "insidetoken\n");
  fixtures::write_file(ws / "sub" / "deeper.txt", "deepertoken\n");
  fs::create_symlink(outside / "secret.txt", ws / "out.txt");
  fs::create_symlink(outside / "secret.txt", ws / "sub" / "out2.txt");
  fs::create_symlink(ws / "sub" / "deeper.txt", ws / "in.txt");  // a link that stays inside
  fs::create_directory_symlink(outside, ws / "outdir");

  // The scripted model calls grep, then glob, then ends the turn with text. The prompt runs all
  // three on the workspace.
  svc.push_chat(tool_step("g1", "grep", {{"pattern", "token"}}));
  svc.push_chat(tool_step("g2", "glob", {{"pattern", "**/*.txt"}}));
  svc.push_chat(ChatScript().text("done").finish("stop"));
  auto started = chat.prompt({{"text", "look"}, {"workspace", ws.string()}});
  std::string sid = started["session_id"];
  auto events = chat.all_events(started["stream_id"]);
  auto tools = parts_of(chat.messages(sid), "assistant");
  // Only tool parts remain: one for grep and one for glob, in that order.
  std::erase_if(tools, [](const json& p) { return p["type"] != "tool"; });
  ASSERT_EQ(tools.size(), 2u);

  std::string grep = tools[0]["state"]["output"];
  EXPECT_NE(grep.find("insidetoken"), std::string::npos) << grep;
  EXPECT_NE(grep.find("deepertoken"), std::string::npos) << grep;
  // Neither the outside text nor the names of links pointing to it may appear.
  EXPECT_EQ(grep.find("outsidetoken"), std::string::npos) << grep;
  EXPECT_EQ(grep.find("out.txt"), std::string::npos) << grep;
  EXPECT_EQ(grep.find("out2.txt"), std::string::npos) << grep;

  std::string glob = tools[1]["state"]["output"];
  EXPECT_NE(glob.find("inside.txt"), std::string::npos) << glob;
  EXPECT_EQ(glob.find("out.txt"), std::string::npos) << glob;
  EXPECT_EQ(glob.find("secret.txt"), std::string::npos) << glob;

  // The index status comes through the running backend's HTTP API and is polled until it reads
  // indexed.
  auto status = [&] { return chat.client().get("/api/fts/index/" + ws.string() + "?session_id=" + sid).json(); };
  ASSERT_TRUE(fixtures::eventually([&] { return status()["status"] == "indexed"; }));
  std::vector<std::string> paths;
  std::string contents;
  // Each .db in the index folder is opened read-only to collect the stored paths and all stored
  // content joined together.
  for (const auto& e : fs::directory_iterator(chat.process().data_dir() / "data" / "fts")) {
    if (e.path().extension() != ".db") continue;
    SQLite::Database db(e.path().string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db, "SELECT path FROM fts_files ORDER BY path");
    while (q.executeStep()) paths.push_back(q.getColumn(0).getString());
    SQLite::Statement c(db, "SELECT group_concat(content, ' ') FROM fts_content");
    if (c.executeStep() && !c.getColumn(0).isNull()) contents += c.getColumn(0).getString();
  }
  // in.txt stays because it points inside. out.txt, sub/out2.txt and anything under outdir are
  // absent.
  EXPECT_EQ(paths, (std::vector<std::string>{"in.txt", "inside.txt", "sub/deeper.txt"}));
  EXPECT_EQ(contents.find("outsidetoken"), std::string::npos);

  // The index holds the workspace's text: its files are private like the rest of the data folder.
  int files = 0;
  // Every entry in the index folder must have mode 0600. Counting the entries makes sure at least
  // one was checked.
  for (const auto& e : fs::directory_iterator(chat.process().data_dir() / "data" / "fts")) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++files;
  }
  EXPECT_GE(files, 1);
}

}  // namespace
