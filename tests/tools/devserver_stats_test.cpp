// The stand-in server's state as server-table rows: one id counter over
// every table, the installed copies, runs and reports that hosts deliver
// over kvl, and the statistics requests answered from them.
#include <set>
#include <string>
#include <vector>

#include "devserver_client.h"

namespace {

using namespace devserver_client;

class DevServerStatsTest : public DevServerClientTest {};

// The administration program keeps project, module and copy ids in one map:
// an id must name one row of one table, also after a restart on the file.
TEST_F(DevServerStatsTest, OneCounterNamesEveryRow) {
  WriteFile("mods/a.txt", "a");
  WriteFile("mods/b.txt", "b");
  std::set<int64_t> ids;
  const auto keep = [&ids](int64_t id) {
    EXPECT_GT(id, 0);
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " names two rows";
  };
  {
    DevServer server;
    ASSERT_TRUE(server.Start({"--db", "one.db", "--account", "alice:pw", "--project", "alice:First",
                              "--project", "alice:Second", "--project-modules", "First=mods",
                              "--project-modules", "Second=mods"}));
    const LoginResult login = Login(server, "alice", "pw");
    ASSERT_EQ(login.code, 0);
    keep(login.user_id);
    qzQueryFeatureUpdateResp resp{};
    ASSERT_EQ(Query(server, login.sid, &resp), 0);
    ASSERT_EQ(resp.vec_project.size(), 2u);
    for (const infoPrject &project : resp.vec_project) {
      keep(project.id);
      ASSERT_EQ(project.vec_module.size(), 2u);
      for (const infoModule &module : project.vec_module) keep(module.id);
    }
    EXPECT_EQ(server.Stop(), 0);
  }
  // After a restart a created project takes an id none of the rows holds.
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "one.db"}));
  const LoginResult login = Login(server, "alice", "pw");
  qzCreateProject create{};
  snprintf(create.project, sizeof create.project, "%s", "Third");
  snprintf(create.platform, sizeof create.platform, "%s", "linux");
  ASSERT_EQ(Code<qzCreateProjectResp>(server, create, login.sid), 0);
  qzQueryFeatureUpdateResp resp{};
  ASSERT_EQ(Query(server, login.sid, &resp), 0);
  ASSERT_EQ(resp.vec_project.size(), 3u);
  keep(resp.vec_project[2].id);
}

}  // namespace
