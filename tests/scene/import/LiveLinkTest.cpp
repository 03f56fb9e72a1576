// The live link over a real loopback socket: what an editor's lines do to the running level,
// and what a client that is not an editor (a browser, a flood, a hasty script) cannot do.
#include "scene/import/LiveLink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/sim/PhysicsTestScene.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

/// A blocking TCP client of the test's own: connects to 127.0.0.1:port and sends bytes.
class EditorClient {
 public:
  explicit EditorClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~EditorClient() { Close(); }
  bool Connected() const { return connected_; }
  /// Sends everything; false once the game has dropped the connection.
  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

/// A TCP port on loopback that was free a moment ago. The system picks it among TCP ports, so
/// it is not the local end of a recent connection still in TIME_WAIT (a free UDP port may be
/// one, and the link's listener cannot bind past a socket that did not ask for reuse).
int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

/// An editor's world matrix (column by column) that only translates.
std::string Translation(float x, float y, float z) {
  return "[1,0,0,0, 0,1,0,0, 0,0,1,0, " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z) + ",1]";
}
std::string MoveLine(const std::string& name, float x, float y, float z) {
  return R"({"op":"transform","name":")" + name + R"(","matrix":)" + Translation(x, y, z) + "}\n";
}

class LiveLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cube = level.scene.CreateEntity("Cube");
    level.scene.registry.Emplace<MeshRenderer>(cube);
    lamp = level.scene.CreateEntity("Lamp");
    level.scene.registry.Emplace<Light>(lamp);
    crate = level.AddBox("Crate", BodyType::Dynamic, {0, 5, 0});
    level.Build();
    port = FreeTcpPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(link.Start(port));
  }

  /// Polls like the frame loop until `done` holds; false after 2000 polls or 10 s.
  bool PollUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
      changes += link.Poll(level.scene, level.world);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  glm::vec3 Position(Entity e) {
    level.scene.UpdateWorldTransforms();
    return glm::vec3(level.scene.WorldMatrix(e)[3]);
  }
  /// How often `text` was logged so far.
  int Count(const std::string& text) {
    const std::string all = log.Text();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool Near(Entity e, glm::vec3 where) { return glm::length(Position(e) - where) < 1e-4f; }
  /// A fresh client is served: its move lands.
  void ExpectTheNextClientWorks() {
    EditorClient next(port);
    ASSERT_TRUE(next.Connected());
    ASSERT_TRUE(next.Send(MoveLine("Cube", 7, 0, 0)));
    EXPECT_TRUE(PollUntil([&] { return Near(cube, {7, 0, 0}); }));
  }

  test::CaptureStderr log;
  test::PhysicsTestScene level;
  LiveLink link;
  Entity cube, lamp, crate;
  int port = 0;
  int changes = 0;
};

TEST_F(LiveLinkTest, ASecondListenerFindsThePortBusy) {
  LiveLink second;
  EXPECT_FALSE(second.Start(port));
  EXPECT_FALSE(second.Listening());
  const std::string text = log.Text();
  EXPECT_NE(text.find("Live link listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
  EXPECT_NE(
      text.find("Live link: port " + std::to_string(port) + " is busy (another engine running?) - live link disabled"),
      std::string::npos)
      << text;
}

TEST_F(LiveLinkTest, LinesApplyInTheFrameTheirLineFeedArrives) {
  EditorClient editor(port);
  ASSERT_TRUE(editor.Connected());
  // Two lines in one send: both in the same poll.
  ASSERT_TRUE(editor.Send(MoveLine("Cube", 1, 2, 3) + R"({"op":"visible","name":"Cube","value":false})"
                                                      "\n"));
  ASSERT_TRUE(PollUntil([&] { return changes > 0; }));
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(Near(cube, {1, 3, -2}));  // Z-up (1, 2, 3) is Y-up (1, 3, -2)
  EXPECT_FALSE(level.scene.registry.Get<MeshRenderer>(cube).visible);

  // One line split across sends: nothing until its line feed.
  const std::string line = MoveLine("Cube.001", 4, 5, 6);  // no Cube.001: Cube moves
  ASSERT_TRUE(editor.Send(line.substr(0, 20)));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(link.Poll(level.scene, level.world), 0);
  ASSERT_TRUE(editor.Send(line.substr(20)));
  EXPECT_TRUE(PollUntil([&] { return Near(cube, {4, 6, -5}); }));

  editor.Close();
  EXPECT_TRUE(PollUntil([&] { return !link.Connected(); }));
  const std::string text = log.Text();
  EXPECT_NE(text.find("Live link: Blender connected"), std::string::npos) << text;
  EXPECT_NE(text.find("Live link: Blender disconnected"), std::string::npos) << text;
}

TEST_F(LiveLinkTest, ApplyChangesOnlyWhatAWellFormedLineNames) {
  struct Case {
    const char* what;
    std::string line;
    int changes;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"a 12-element matrix", R"({"op":"transform","name":"Cube","matrix":[1,0,0,0,0,1,0,0,0,0,1,0]})", 0},
      {"a matrix element that is text",
       R"({"op":"transform","name":"Cube","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,"9",0,0,1]})", 0},
      {"a number too large for a double",
       R"({"op":"transform","name":"Cube","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,1e999,0,0,1]})", 0},
      {"deep nesting", R"({"op":"transform","name":"Cube","matrix":)" + deep + "}", 0},
      {"no such entity", R"({"op":"visible","name":"Nobody","value":false})", 0},
      {"an unknown op", R"({"op":"delete","name":"Cube"})", 0},
      {"not an object", R"(["transform","Cube"])", 0},
      {"not JSON", "op=transform name=Cube", 0},
      {"visible on an entity without meshes", R"({"op":"visible","name":"Lamp","value":false})", 0},
      {"light on an entity without a light", R"({"op":"light","name":"Cube","energy":5})", 0},
      {"light with text for energy", R"({"op":"light","name":"Lamp","energy":"bright","color":[0.5,0.25,1]})", 1},
  };
  for (const Case& c : cases) {
    int counted = 0;
    LiveLink::Apply(c.line, level.scene, level.world, counted);
    EXPECT_EQ(counted, c.changes) << c.what;
  }
  EXPECT_TRUE(Near(cube, {0, 0, 0}));
  EXPECT_TRUE(level.scene.registry.Get<MeshRenderer>(cube).visible);
  // Text for "energy" counts as absent: the colour changed, the intensity did not.
  const Light& light = level.scene.registry.Get<Light>(lamp);
  EXPECT_EQ(light.color, glm::vec3(0.5f, 0.25f, 1.0f));
  EXPECT_EQ(light.intensity, 1.0f);

  int counted = 0;
  LiveLink::Apply(R"({"op":"light","name":"Lamp","energy":250,"angle":0.1,"size":[2,3,4]})", level.scene, level.world,
                  counted);
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(light.intensity, 250.0f);  // Blender watts, as the level's raw-unit export holds them
  EXPECT_FLOAT_EQ(light.sunAngle, 0.1f);
  EXPECT_EQ(glm::vec2(light.areaWidth, light.areaHeight), glm::vec2(2, 3));
}

TEST_F(LiveLinkTest, TransformsTurnIntoTheEngineFrameAndMoveBodies) {
  // The editor turns an object 90 degrees about its Z (up) axis and puts it at (1, 2, 3).
  const std::string turned = "[0,1,0,0, -1,0,0,0, 0,0,1,0, 1,2,3,1]";
  int counted = 0;
  LiveLink::Apply(R"({"op":"transform","name":"Cube","matrix":)" + turned + "}", level.scene, level.world, counted);
  LiveLink::Apply(R"({"op":"transform","name":"Lamp","matrix":)" + turned + "}", level.scene, level.world, counted);
  LiveLink::Apply(MoveLine("Crate", 10, 0, 0), level.scene, level.world, counted);
  EXPECT_EQ(counted, 3);
  level.scene.UpdateWorldTransforms();
  // A mesh: W = C M C^-1, so the editor's up axis turn is a turn about the engine's Y.
  const glm::mat4 cube = level.scene.WorldMatrix(this->cube);
  EXPECT_NEAR(glm::length(glm::vec3(cube[3]) - glm::vec3(1, 3, -2)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::length(glm::vec3(cube[0]) - glm::vec3(0, 0, -1)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::length(glm::vec3(cube[1]) - glm::vec3(0, 1, 0)), 0.0f, 1e-5f);
  // A light: W = C M keeps its own axes relative to the Z-up frame: its -Z (down in the editor)
  // points down in the engine.
  const glm::mat4 lamp = level.scene.WorldMatrix(this->lamp);
  EXPECT_NEAR(glm::length(glm::vec3(lamp[3]) - glm::vec3(1, 3, -2)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::length(glm::vec3(lamp * glm::vec4(0, 0, -1, 0)) - glm::vec3(0, -1, 0)), 0.0f, 1e-5f);
  // The crate's body was teleported too, so the next step does not pull it back.
  level.Frames(1);
  EXPECT_NEAR(level.Position(crate).x, 10.0f, 1e-3f);
  EXPECT_NEAR(level.Position(crate).z, 0.0f, 1e-3f);
}

TEST_F(LiveLinkTest, AClientThatSpeaksHttpIsDroppedBeforeAnythingOfItIsApplied) {
  int dropped = 0;
  for (const std::string& request :
       {std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\n\r\n"), std::string("OPTIONS * HTTP/1.1\r\n\r\n"),
        std::string("BREW /pot HTTP/1.0\r\n")}) {
    EditorClient browser(port);
    ASSERT_TRUE(browser.Connected());
    ASSERT_TRUE(browser.Send(request + MoveLine("Cube", 9, 9, 9)));
    ++dropped;
    EXPECT_TRUE(PollUntil([&] { return Count("Live link: a client spoke HTTP - disconnected it") == dropped; }))
        << request;
    EXPECT_FALSE(link.Connected());
    EXPECT_TRUE(Near(cube, {0, 0, 0})) << request;
  }
  EXPECT_EQ(changes, 0);
  ExpectTheNextClientWorks();
}

TEST_F(LiveLinkTest, ALineLongerThanTheLimitDropsItsClient) {
  EditorClient flood(port);
  ASSERT_TRUE(flood.Connected());
  // 2 MiB without a line feed, from a thread: the game stops reading long before the end.
  // The send fails once the game drops the connection.
  std::thread sender([&] { flood.Send(std::string(2 * 1024 * 1024, 'x')); });
  EXPECT_TRUE(
      PollUntil([&] { return Count("Live link: a line longer than 65536 bytes - disconnected the client") == 1; }));
  EXPECT_FALSE(link.Connected());
  sender.join();
  flood.Close();
  ExpectTheNextClientWorks();
}

TEST_F(LiveLinkTest, ClientsComingAndGoingLeaveTheLinkServing) {
  for (int i = 0; i < 100; ++i) {
    EditorClient hasty(port);
    ASSERT_TRUE(hasty.Connected()) << i;
    hasty.Close();
    link.Poll(level.scene, level.world);
  }
  EXPECT_TRUE(PollUntil([&] { return !link.Connected(); }));
  // A second editor waits in the backlog until the first one leaves.
  EditorClient first(port);
  EditorClient second(port);
  ASSERT_TRUE(first.Connected());
  ASSERT_TRUE(second.Connected());
  ASSERT_TRUE(second.Send(MoveLine("Cube", 3, 0, 0)));
  ASSERT_TRUE(first.Send(MoveLine("Cube", 2, 0, 0)));
  // The 100 hasty clients may still sit in the queue ahead of these two; they close at once.
  ASSERT_TRUE(PollUntil([&] { return Near(cube, {2, 0, 0}); }));
  for (int i = 0; i < 20; ++i) link.Poll(level.scene, level.world);
  EXPECT_TRUE(Near(cube, {2, 0, 0}));
  first.Close();
  EXPECT_TRUE(PollUntil([&] { return Near(cube, {3, 0, 0}); }));
}

}  // namespace
}  // namespace qv
