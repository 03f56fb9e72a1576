// Interpolation buffers and the state channel's byte layer: values the other peers rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/quaternion.hpp>

#include "net/NetBytes.h"
#include "net/NetPlayback.h"

namespace qv {
namespace {

NetSample At(double time, float x = 0.0f) {
  NetSample s;
  s.time = time;
  s.position = {x, 0.0f, 0.0f};
  return s;
}

TEST(NetPlayback, TheClockStartsATenthBehindAndIsPulledTowardTheNewestSample) {
  NetPlayback buffer;
  NetSample out;
  EXPECT_FALSE(buffer.Sample(0.016f, out)) << "nothing held";

  buffer.Push(At(1.0, 1.0f));
  buffer.Push(At(1.05, 2.0f));
  buffer.Push(At(1.10, 3.0f));
  EXPECT_NEAR(buffer.Clock(), 0.9, 1e-9);
  ASSERT_TRUE(buffer.Sample(0.016f, out));
  // 0.9 + 0.016 + 0.1 x (1.0 - 0.916): still before the first sample, which comes out whole.
  EXPECT_NEAR(buffer.Clock(), 0.9244, 1e-6);
  EXPECT_EQ(out.position.x, 1.0f);

  // Not newer than the newest: dropped. The 33rd sample pushes the oldest out.
  buffer.Push(At(1.10, 9.0f));
  buffer.Push(At(1.02, 9.0f));
  EXPECT_EQ(buffer.Size(), 3u);
  for (int i = 0; i < 30; ++i) buffer.Push(At(1.2 + 0.05 * i));
  EXPECT_EQ(buffer.Size(), 32u);
  EXPECT_DOUBLE_EQ(buffer.At(0).time, 1.05);
}

// A long stream, with a burst that outgrows the inline room on the way: the oldest held stays
// the one the clock has not passed, and the state played back is the sender's at that clock.
TEST(NetPlayback, AStreamWithABurstPlaysBackInOrder) {
  NetPlayback buffer;
  NetSample out;
  double time = 1.0;
  const auto push = [&](int count) {
    for (int i = 0; i < count; ++i) {
      time += 0.05;
      buffer.Push(At(time, static_cast<float>(time)));  // x is the sending time
    }
  };
  for (int frame = 0; frame < 600; ++frame) {
    if (frame % 3 == 0) push(frame == 300 ? 40 : 1);
    ASSERT_TRUE(buffer.Sample(1.0f / 60.0f, out));
    ASSERT_LE(buffer.Size(), NetPlayback::kMaxSamples);
    for (std::size_t i = 1; i < buffer.Size(); ++i) ASSERT_LT(buffer.At(i - 1).time, buffer.At(i).time) << frame;
    if (buffer.Clock() >= buffer.At(0).time && buffer.Clock() <= buffer.At(1).time) {
      EXPECT_NEAR(out.position.x, buffer.Clock(), 1e-4) << frame;
    }
  }
  EXPECT_NEAR(buffer.At(buffer.Size() - 1).time, time, 1e-9) << "the newest is always kept";
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  buffer.Push(At(0.5, 7.0f));
  ASSERT_TRUE(buffer.Sample(0.0f, out));
  EXPECT_EQ(out.position.x, 7.0f) << "a cleared buffer starts over";
}

TEST(NetPlayback, AClockFarOffTheTargetJumpsAndANearOneMovesATenth) {
  struct Case {
    double behind;  // how far the clock is behind the target once dt is added
    double expected;
  };
  for (const Case c : {Case{0.3, 0.0}, Case{0.2, 0.2 * 0.9}}) {
    NetPlayback buffer;
    buffer.Push(At(10.0));
    buffer.Push(At(10.0 + c.behind));  // target = 9.9 + behind; the clock is at 9.9
    NetSample out;
    ASSERT_TRUE(buffer.Sample(0.0f, out));
    const double target = 10.0 + c.behind - 0.1;
    EXPECT_NEAR(target - buffer.Clock(), c.expected, 1e-9) << c.behind;
  }
}

TEST(NetPlayback, OneSampleComesOutUnchangedAndAStalledStreamSettlesOnTheNewest) {
  NetPlayback single;
  NetSample s = At(5.0, 7.0f);
  s.yaw = 33.0f;
  single.Push(s);
  for (int i = 0; i < 3; ++i) {
    NetSample out;
    ASSERT_TRUE(single.Sample(0.016f, out));
    EXPECT_EQ(out.position.x, 7.0f);
    EXPECT_EQ(out.yaw, 33.0f);
  }

  NetPlayback stalled;
  for (int i = 0; i <= 10; ++i) stalled.Push(At(i * 0.05, static_cast<float>(i)));
  NetSample out;
  for (int frame = 0; frame < 600; ++frame) stalled.Sample(1.0f / 60.0f, out);
  // The clock settles at target + 9 dt, past the newest sample: t clamps to 1.
  EXPECT_NEAR(stalled.Clock(), 0.5 - 0.1 + 9.0 / 60.0, 1e-5);
  EXPECT_EQ(out.position.x, 10.0f);
  EXPECT_EQ(stalled.Size(), 2u) << "the last interval is held";
}

TEST(NetPlayback, YawTurnsTheShortWayAndFlagsSwitchWhereTheyShould) {
  // a at 1.0 and b at 1.2: the target is 1.1, and one call with the right dt puts the clock at
  // f = clock + dt + 0.1 x (1.1 - clock - dt), so t = (f - 1.0) / 0.2.
  struct Case {
    double f;
    float yaw;
    bool crouching;  // from b from t = 0.5 on
    bool visible;    // from b only at t = 1
  };
  const Case cases[] = {
      {1.05, 355.0f, false, true}, {1.1, 360.0f, false, true}, {1.15, 365.0f, true, true}, {1.25, 370.0f, true, false}};
  for (const Case& c : cases) {
    NetPlayback buffer;
    NetSample a = At(1.0), b = At(1.2);
    a.yaw = 350.0f;
    b.yaw = 10.0f;
    b.crouching = true;
    b.visible = false;
    buffer.Push(a);
    buffer.Push(b);
    const double dt = (c.f - 0.11) / 0.9 - 0.9;
    NetSample out;
    ASSERT_TRUE(buffer.Sample(static_cast<float>(dt), out));
    EXPECT_NEAR(buffer.Clock(), c.f, 1e-6);
    EXPECT_NEAR(out.yaw, c.yaw, 1e-3f) << c.f;
    if (c.f != 1.1) {  // t = 0.5 is the switch itself
      EXPECT_EQ(out.crouching, c.crouching) << c.f;
    }
    EXPECT_EQ(out.visible, c.visible) << c.f;
  }
}

TEST(NetPlayback, QuaternionsInterpolateAlongTheShorterArc) {
  const glm::quat q = glm::angleAxis(glm::radians(40.0f), glm::vec3(0, 1, 0));
  // q and -q are one orientation: no spin in between.
  const glm::quat mid = NetSlerp(q, -q, 0.5f);
  EXPECT_NEAR(std::abs(glm::dot(mid, q)), 1.0f, 1e-5f);
  // A real turn: half of 90 degrees is 45.
  const glm::quat a(1, 0, 0, 0), b = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  const glm::quat half = NetSlerp(a, b, 0.5f);
  EXPECT_NEAR(glm::degrees(glm::angle(half)), 45.0f, 1e-3f);
  // Nearly equal: a plain mix.
  const glm::quat near = glm::quat(0.9999999f, 0.0f, 0.0004f, 0.0f);
  EXPECT_NEAR(NetSlerp(a, near, 0.5f).y, 0.0002f, 1e-7f);
}

TEST(NetBytes, AimBytesAndShortReads) {
  struct Case {
    float aim;
    int byte;
  };
  for (const Case c : {Case{1.5f, 255}, Case{-0.2f, 0}, Case{0.5f, 127}, Case{1.0f, 255}, Case{NAN, 0}}) {
    EXPECT_EQ(net::AimByte(c.aim), c.byte) << c.aim;
  }

  net::Bytes bytes;
  net::WriteU16(bytes, 0x0102);
  net::Write32(bytes, 1.5f);
  net::Write32(bytes, 2.5f);
  bytes.push_back(0xAA);  // one byte of a third float
  EXPECT_EQ(bytes[0], 0x02) << "little-endian";
  net::ByteReader reader(bytes.data(), bytes.size());
  EXPECT_EQ(reader.ReadU16(), 0x0102);
  const glm::vec3 v = reader.ReadVec3();
  EXPECT_EQ(v, glm::vec3(1.5f, 2.5f, 0.0f)) << "the complete components, zero for the rest";
  EXPECT_FALSE(reader.Ok());
  EXPECT_EQ(reader.Left(), 1u) << "a failed read does not advance";
  EXPECT_EQ(reader.ReadU8(), 0xAA) << "a read that fits still reads";
  EXPECT_FALSE(reader.Ok()) << "but ok never comes back";

  net::Bytes record;
  net::WritePlayerRecord(record, 7, {1, 2, 3}, 90.0f, 1.4f, true, 0.5f, -10.0f, true);
  ASSERT_EQ(record.size(), 2 + net::kPlayerStateBytes);
  EXPECT_EQ(record[22], net::kFlagGrounded | net::kFlagCrouching);
  EXPECT_EQ(record[23], 127);
}

// An object's pose is written in one piece; on the wire it must stay the fields in their order.
TEST(NetBytes, ObjectPoseInOnePieceMatchesTheFields) {
  const net::ObjectPose pose{0x01020304u, {1.5f, -2.0f, 3.25f}, glm::quat(0.5f, -0.5f, 0.25f, 0.75f)};
  net::Bytes fields;
  net::Write32(fields, pose.netId);
  net::WriteVec3(fields, pose.position);
  net::WriteQuat(fields, pose.rotation);
  net::Bytes whole;
  net::WriteObjectPose(whole, pose);
  EXPECT_EQ(whole, fields);
  net::WriteU8(fields, 1);
  net::Bytes snapshot;
  net::WriteObjectPose(snapshot, pose, true);
  EXPECT_EQ(snapshot, fields);
  snapshot.clear();
  net::WriteObjectPose(snapshot, pose, false);
  EXPECT_EQ(snapshot.back(), 0);
}

// A run of records goes through one pointer: its bytes must be the field-by-field writes'
// (poses, or snapshot records with the visible byte), and room asked for but not used must not
// stay in the packet.
TEST(NetBytes, ARunOfRecordsWritesTheSameBytesAsOneAtATime) {
  const net::ObjectPose poses[] = {{7u, {1.5f, -2.0f, 3.25f}, glm::quat(0.5f, -0.5f, 0.25f, 0.75f)},
                                   {0xFFFFFFFFu, {0.0f, 1e30f, -0.0f}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)}};
  for (const bool withVisible : {false, true}) {
    net::Bytes fields = {9, 8};  // whatever came before stays
    for (const net::ObjectPose& pose : poses) {
      net::Write32(fields, pose.netId);
      net::WriteVec3(fields, pose.position);
      net::WriteQuat(fields, pose.rotation);
      if (withVisible) net::WriteU8(fields, &pose == &poses[0] ? 1 : 0);
    }
    net::Bytes run = {9, 8};
    {
      net::ObjectRecordWriter writer(run, 5, withVisible);  // room for more than are written
      for (const net::ObjectPose& pose : poses) {
        ASSERT_FALSE(writer.Full());
        if (withVisible) {
          writer.Write(pose, &pose == &poses[0]);
        } else {
          writer.Write(pose);
        }
      }
      EXPECT_EQ(writer.Count(), 2u);
    }
    EXPECT_EQ(run, fields) << withVisible;
    if (!withVisible) continue;

    // The same records from arrays, after one written alone.
    const bool visible[] = {true, false};
    net::Bytes arrays = {9, 8};
    {
      net::ObjectRecordWriter writer(arrays, 5, true);
      writer.Write(poses[0], visible[0]);
      writer.Write(poses + 1, visible + 1, 1);
      EXPECT_EQ(writer.Count(), 2u);
    }
    EXPECT_EQ(arrays, fields);
  }

  net::Bytes packet;
  net::ObjectRecordWriter writer(packet, 1, true);
  writer.Write(poses[0], false);
  EXPECT_TRUE(writer.Full());
  writer.Finish();
  EXPECT_EQ(packet.size(), net::kObjectPoseBytes + 1);
  EXPECT_EQ(packet.back(), 0);
}

// A run checked at once must leave a packet cut anywhere exactly as reading its records one by
// one does: the whole records, and the reader's place and ok after the cut one.
TEST(NetBytes, ARunOfRecordsReadsAsOneAtATimeWhereverThePacketEnds) {
  net::Bytes packet;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    net::WriteObjectPose(packet, {id, {1.0f * id, 2.0f, 3.0f}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)}, id != 2);
  }
  net::WriteU8(packet, 0xAB);  // what follows the run
  struct Case {
    std::size_t count;  // records asked for
    bool withVisible;
  };
  const Case cases[] = {{3, true}, {2, true}, {0, true}, {4, true}, {3, false}, {4, false}};
  for (const Case& c : cases) {
    const std::size_t stride = c.withVisible ? 33 : 32;
    for (std::size_t length = 0; length <= packet.size(); ++length) {
      SCOPED_TRACE(testing::Message() << "count " << c.count << " visible " << c.withVisible << " length " << length);
      const net::Bytes cut(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));  // exactly
      net::ByteReader run(cut.data(), cut.size()), each(cut.data(), cut.size());
      const net::ObjectRecords records = run.ReadObjectRecords(c.count, c.withVisible);
      std::size_t whole = 0;
      for (std::size_t i = 0; i < c.count; ++i) {
        const std::uint32_t netId = each.ReadU32();
        const glm::vec3 position = each.ReadVec3();
        const glm::quat rotation = each.ReadQuat();
        const bool visible = c.withVisible && each.ReadU8() != 0;
        if (!each.Ok()) break;
        ASSERT_LT(whole, records.Size());
        EXPECT_EQ(records.Pose(whole).netId, netId);
        EXPECT_EQ(records.Pose(whole).position, position);
        EXPECT_EQ(records.Pose(whole).rotation, rotation);
        if (c.withVisible) {
          EXPECT_EQ(records.Visible(whole), visible);
        }
        ++whole;
      }
      EXPECT_EQ(records.Size(), whole);
      EXPECT_EQ(run.Ok(), each.Ok());
      EXPECT_EQ(run.Left(), each.Left());
      EXPECT_EQ(run.ReadU8(), each.ReadU8()) << "the next read";
      EXPECT_LE(records.Size() * stride, length);
    }
  }
}

}  // namespace
}  // namespace qv
