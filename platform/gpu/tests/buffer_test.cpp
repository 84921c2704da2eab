/*
 * Exercises buffers from creation through copies, queue writes and mapping to destruction, mostly
 * by moving known words through the GPU and comparing what comes back. Data usually goes into a
 * source buffer, is copied by an encoder into a MapRead buffer, and is read from there after the
 * submission. Mapping is asynchronous: map_async only files a request, and its callback is
 * answered later, typically by polling the device. Several tests therefore count callback calls,
 * and the counters they capture by reference must outlive the poll. The rest cover threads sharing
 * the device, recycled memory, injected faults and handles dropped early.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <numeric>
#include <string>
#include <thread>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace zelvik::gpu::test {
namespace {

// Copies the bytes out rather than casting the pointer, which avoids alignment and aliasing
// trouble. The size is rounded down to whole words, so 10 bytes give 2 words and the last 2 bytes
// are left out.
std::vector<uint32_t> as_u32(const std::vector<std::byte>& bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

class Buffers : public GpuTest {};

TEST_F(Buffers, ClearAndCopy) {
  std::vector<uint32_t> pattern(16);
  std::iota(pattern.begin(), pattern.end(), 1u);
  auto source = device.create_buffer_init(
      {"pattern", bytes_of(pattern),
       BufferUsage::Storage | BufferUsage::CopySrc | BufferUsage::CopyDst});
  ASSERT_TRUE(source);
  Buffer readback = make_buffer(64, BufferUsage::MapRead | BufferUsage::CopyDst);
  CommandEncoder enc = device.create_command_encoder({"clear_copy"});
  // Bytes 16 to 31 are words 4 to 7, which held 5, 6, 7 and 8.
  enc.clear_buffer(*source, 16, 16);
  // Starts at word 2 and takes 10 words: 3, 4, the four cleared ones, then 9 to 12. The last 6
  // words of the readback are never written and must still be zero.
  enc.copy_buffer_to_buffer(*source, 8, readback, 0, 40);
  submit(enc);
  auto got = as_u32(read_buffer(readback));
  std::vector<uint32_t> want = {3, 4, 0, 0, 0, 0, 9, 10, 11, 12, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(got, want);
}

// Nothing writes to the source, so the zeros that arrive are its initial contents. The copy itself
// does overwrite the readback.
TEST_F(Buffers, NewBuffersReadAsZero) {
  Buffer b = make_buffer(256, BufferUsage::CopySrc | BufferUsage::Storage);
  Buffer readback = make_buffer(256, BufferUsage::MapRead | BufferUsage::CopyDst);
  CommandEncoder enc = device.create_command_encoder();
  enc.copy_buffer_to_buffer(b, 0, readback, 0, 256);
  submit(enc);
  EXPECT_EQ(as_u32(read_buffer(readback)), std::vector<uint32_t>(64, 0));
}

// A buffer with ShaderAddress usage has a device address of its own, also when it is built on
// memory another buffer freed; one without has none, and a device without addresses refuses it.
TEST_F(Buffers, ShaderAddressBuffersHaveTheirOwnDeviceAddresses) {
  const BufferUsage usage =
      BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::ShaderAddress;
  // Without address support, creation must fail outright rather than give a buffer whose address
  // is 0; the remaining checks then have nothing to test.
  if (!device.supports_buffer_addresses()) {
    EXPECT_FALSE(device.create_buffer({"addressed", 256, usage, false}).has_value());
    GTEST_SKIP() << "the device gives buffers no addresses";
  }
  // The 8 MiB buffer in the block below is destroyed at its closing brace, which leaves memory of
  // the same size for the next two to be built on.
  const uint64_t size = uint64_t{8} << 20;
  { Buffer freed = make_buffer(size, BufferUsage::Storage | BufferUsage::CopyDst); }
  auto a = device.create_buffer({"a", size, usage, false});
  auto b = device.create_buffer({"b", size, usage, false});
  ASSERT_TRUE(a && b);
  const uint64_t at_a = a->device_address(), at_b = b->device_address();
  EXPECT_NE(at_a, 0u);
  EXPECT_NE(at_b, 0u);
  // Both buffers are still alive, so their ranges must not overlap: one has to end at or before
  // the start of the other.
  EXPECT_TRUE(at_a + size <= at_b || at_b + size <= at_a);
  EXPECT_EQ(make_buffer(256, BufferUsage::Storage).device_address(), 0u);
}

TEST_F(Buffers, ReusedMemoryOfLargeBuffersStillReadsAsZero) {
  // Large allocations are recycled between buffers; the old contents must not show through.
  const uint64_t size = uint64_t{2} << 20;
  std::vector<uint32_t> pattern(size / 4, 0xDEADBEEFu);
  auto source = device.create_buffer_init({"pattern", bytes_of(pattern), BufferUsage::CopySrc});
  ASSERT_TRUE(source);
  // Two rounds are needed because each readback dies at the end of its round full of the pattern.
  // The second round asks for the same size and may be given that memory, so it is the one that
  // would show stale words.
  for (int round = 0; round < 2; ++round) {
    Buffer readback =
        make_buffer(size, BufferUsage::MapRead | BufferUsage::CopyDst, "frame_readback");
    // Reads before anything is copied in. read_buffer has to leave the buffer unmapped, since the
    // submission below would otherwise be an error.
    auto got = as_u32(read_buffer(readback));
    ASSERT_EQ(got.size(), size / 4);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0u), std::ptrdiff_t(size / 4))
        << "round " << round;
    CommandEncoder enc = device.create_command_encoder();
    enc.copy_buffer_to_buffer(*source, 0, readback, 0, size);
    submit(enc);
    EXPECT_EQ(as_u32(read_buffer(readback)), pattern) << "round " << round;
  }
}

// The flags of the mapping that holds `address`, from the kernel's list of this process's
// mappings; empty when no mapping holds it.
std::string mapping_flags(const void* address) {
  // The list gives each mapping as a header line with its address range, followed by lines of
  // named fields, VmFlags among them.
  std::ifstream maps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t first = 0, end = 0;
    // A header starts with two hexadecimal numbers joined by a dash, and its first colon, in the
    // device number, comes after its first space. In a field line such as "VmFlags: rd wr" the
    // colon comes before the space.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &first, &end) == 2 &&
        line.find(':') > line.find(' ')) {
      // The end address is exclusive. The flag is set anew at each header, so fields of the
      // following mappings are not mistaken for those of the one that holds the address.
      inside = at >= first && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST_F(Buffers, LargeMemoryOfASoftwareDeviceAsksForHugePages) {
  // The flags are looked up in this process's own mappings, so the test relies on the device's
  // memory being ordinary process memory.
  if (test_adapter().info().device_type != DeviceType::Cpu) GTEST_SKIP() << "not a software device";
  const uint64_t size = uint64_t{8} << 20;
  Buffer b = make_buffer(size, BufferUsage::MapRead | BufferUsage::CopyDst, "huge_page_buffer");
  bool mapped = false;
  b.map_async(MapMode::Read, 0, size,
              [&](std::expected<void, GpuError> r) { mapped = r.has_value(); });
  device.poll(PollType::Wait);
  ASSERT_TRUE(mapped);
  const auto range = b.get_mapped_range();
  // The middle of the allocation lies in whole huge pages whatever its alignment.
  const std::string flags = mapping_flags(range.data() + size / 2);
  // The kernel lists "hg" when huge pages were advised for the mapping; it does not say that huge
  // pages are in use. The leading space makes the match begin at a flag.
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
  // Still the zeroed memory of a new buffer.
  EXPECT_EQ(std::count(range.begin(), range.end(), std::byte{0}), std::ptrdiff_t(size));
  b.unmap();
}

TEST_F(Buffers, QueueWritesLandInCallOrderBeforeEachSubmit) {
  Buffer b = make_buffer(16, BufferUsage::CopySrc | BufferUsage::CopyDst);
  Buffer first = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  Buffer second = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  std::vector<uint32_t> ones(4, 1), seven = {7}, twos(4, 2);
  queue.write_buffer(b, 0, bytes_of(ones));
  // Overwrites only the first word of the earlier write, so the buffer holds 7, 1, 1, 1 if the two
  // are applied in call order. In the opposite order the 7 would be lost.
  queue.write_buffer(b, 0, bytes_of(seven));
  CommandEncoder enc1 = device.create_command_encoder();
  enc1.copy_buffer_to_buffer(b, 0, first, 0, 16);
  submit(enc1);
  // Queued after the first submission, so the first copy must not see it even though both
  // readbacks are examined only at the end.
  queue.write_buffer(b, 0, bytes_of(twos));
  CommandEncoder enc2 = device.create_command_encoder();
  enc2.copy_buffer_to_buffer(b, 0, second, 0, 16);
  submit(enc2);
  EXPECT_EQ(as_u32(read_buffer(first)), (std::vector<uint32_t>{7, 1, 1, 1}));
  EXPECT_EQ(as_u32(read_buffer(second)), twos);
}

TEST_F(Buffers, UnfinishedSubmissionsAreNamedOldestFirstUntilDone) {
  // Big enough copies that the driver is likely still busy when the list is read; the list is
  // whatever tail of the three is left, in submission order, whenever it is read.
  Buffer src = make_buffer(64ull << 20, BufferUsage::CopySrc | BufferUsage::CopyDst);
  Buffer dst = make_buffer(64ull << 20, BufferUsage::CopyDst);
  const auto copy = [&](const std::string& label) {
    CommandEncoder enc = device.create_command_encoder({label});
    enc.copy_buffer_to_buffer(src, 0, dst, 0, 64ull << 20);
    submit(enc);
  };
  copy("first copy");
  std::vector<uint32_t> word = {5};
  queue.write_buffer(dst, 0, bytes_of(word));
  queue.submit(std::span<const CommandBuffer>{});  // only the queue's own write
  copy("second copy");
  // The submission without command buffers goes by the name "queue writes"; the others take their
  // encoder's label.
  const std::vector<std::string> all = {"first copy", "queue writes", "second copy"};
  const std::vector<std::string> left = device.unfinished_submissions();
  // Has to stop the test here, because a longer list would put the start of the comparison below
  // before the beginning of `all`.
  ASSERT_LE(left.size(), all.size());
  // Compares with the tail of the same length: if only two are left, they must be "queue writes"
  // and "second copy". An empty list passes too, for a driver that has already finished.
  EXPECT_TRUE(std::equal(left.begin(), left.end(), all.end() - std::ptrdiff_t(left.size())))
      << ::testing::PrintToString(left);
  device.poll(PollType::Wait);
  EXPECT_TRUE(device.unfinished_submissions().empty());
}

// A thread that waits for the GPU (a read-back, a wait for idle) leaves the device to the others
// meanwhile: another thread's queue write, submission and read-back go through while it waits,
// and both get their answers.
TEST_F(Buffers, AWaitForTheGpuLeavesTheDeviceToOtherThreads) {
  Buffer src = make_buffer(64ull << 20, BufferUsage::CopySrc | BufferUsage::CopyDst);
  Buffer dst = make_buffer(64ull << 20, BufferUsage::CopyDst);
  CommandEncoder heavy = device.create_command_encoder({"heavy copy"});
  // 64 MiB of copying gives the poll further down something to wait for.
  heavy.copy_buffer_to_buffer(src, 0, dst, 0, 64ull << 20);
  submit(heavy);
  std::vector<uint32_t> values = {31, 32};
  Buffer small = make_buffer(8, BufferUsage::CopySrc | BufferUsage::CopyDst);
  Buffer theirs = make_buffer(8, BufferUsage::MapRead | BufferUsage::CopyDst);
  std::vector<uint32_t> got;
  bool paused = false;
  // Only stores the callback; it runs during the poll below, at the point where the wait has let
  // go of the lock. `paused` stays false if no such point is reached.
  device.pause_next_unlocked_wait([&] {
    paused = true;
    // Another thread's work; it would never get the device's lock if the wait held it.
    auto other = std::async(std::launch::async, [&] {
      queue.write_buffer(small, 0, bytes_of(values));
      CommandEncoder enc = device.create_command_encoder({"their copy"});
      enc.copy_buffer_to_buffer(small, 0, theirs, 0, 8);
      submit(enc);
      return read_buffer(theirs);
    });
    // A failed assertion here leaves only this callback, not the test. `got` then stays empty and
    // the comparison after the poll fails as well.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the waiting thread held the device";
    // get() hands over the bytes once the other thread is done, so `got` is written by the
    // callback alone and needs no lock.
    const std::vector<std::byte> bytes = other.get();
    got.resize(bytes.size() / 4);
    std::memcpy(got.data(), bytes.data(), bytes.size());
  });
  device.poll(PollType::Wait);
  EXPECT_TRUE(paused) << "the wait held the device's lock";
  EXPECT_EQ(got, values);
  EXPECT_TRUE(device.poll(PollType::Poll));
}

TEST_F(Buffers, MappedAtCreationContentsReachTheGpu) {
  // The usage has no map flag: being mapped at creation does not require one.
  auto b = device.create_buffer({"mapped", 16, BufferUsage::CopySrc, true});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->map_state(), MapState::Mapped);
  std::vector<uint32_t> values = {5, 6, 7, 8};
  auto range = b->get_mapped_range();
  ASSERT_EQ(range.size(), 16u);
  std::memcpy(range.data(), values.data(), 16);
  // Has to come before the submission, since submitting a buffer that is still mapped is an error.
  b->unmap();
  Buffer readback = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  CommandEncoder enc = device.create_command_encoder();
  enc.copy_buffer_to_buffer(*b, 0, readback, 0, 16);
  submit(enc);
  EXPECT_EQ(as_u32(read_buffer(readback)), values);
}

TEST_F(Buffers, MapCallbackFiresOnceFromPoll) {
  Buffer readback =
      make_buffer(8, BufferUsage::MapRead | BufferUsage::CopyDst, "overflow_readback");
  std::vector<uint32_t> values = {11, 12};
  Buffer src = make_buffer(8, BufferUsage::CopySrc | BufferUsage::CopyDst);
  queue.write_buffer(src, 0, bytes_of(values));
  CommandEncoder enc = device.create_command_encoder();
  enc.copy_buffer_to_buffer(src, 0, readback, 0, 8);
  submit(enc);
  int calls = 0;
  readback.map_async(MapMode::Read, 0, 8, [&](std::expected<void, GpuError> r) {
    EXPECT_TRUE(r.has_value());
    ++calls;
  });
  // The request must not answer on the spot, even if the copy is already finished; the callback
  // waits for a poll.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(readback.map_state(), MapState::Pending);
  device.poll(PollType::Wait);
  // The second wait finds the mapping already answered and must not call back again.
  device.poll(PollType::Wait);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(readback.map_state(), MapState::Mapped);
  auto range = readback.get_mapped_range(0, 8);
  std::vector<uint32_t> got(2);
  std::memcpy(got.data(), range.data(), 8);
  EXPECT_EQ(got, values);
  readback.unmap();
  EXPECT_EQ(readback.map_state(), MapState::Unmapped);
}

// Work submitted after a mapping was asked for neither loses its answer (a submission that finds
// the mapped work done retires it, and the next poll still answers the mapping) nor holds it up:
// map_and_wait runs `meanwhile` between the request and the wait, and the mapping holds what the
// work before the request wrote.
TEST_F(Buffers, WorkSubmittedAfterAMapRequestKeepsItsAnswer) {
  std::vector<uint32_t> values = {21, 22};
  Buffer src = make_buffer(8, BufferUsage::CopySrc | BufferUsage::CopyDst);
  queue.write_buffer(src, 0, bytes_of(values));
  // Takes the target by reference and copies the same 8 bytes each time, so every buffer filled
  // this way should hold 21, 22.
  const auto submit_copy = [&](Buffer& into) {
    CommandEncoder enc = device.create_command_encoder();
    enc.copy_buffer_to_buffer(src, 0, into, 0, 8);
    submit(enc);
  };
  Buffer readback = make_buffer(8, BufferUsage::MapRead | BufferUsage::CopyDst);
  submit_copy(readback);
  int calls = 0;
  readback.map_async(MapMode::Read, 0, 8, [&](std::expected<void, GpuError> r) {
    EXPECT_TRUE(r.has_value());
    ++calls;
  });
  // Time for the copy to finish, so that the next submission finds it done.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Buffer later = make_buffer(8, BufferUsage::CopyDst | BufferUsage::CopySrc);
  // This submission may retire the finished copy into `readback`, and the mapping that depended on
  // it must still be answered by the poll that follows.
  submit_copy(later);
  device.poll(PollType::Maps);
  EXPECT_EQ(calls, 1);
  readback.unmap();

  Buffer second = make_buffer(8, BufferUsage::MapRead | BufferUsage::CopyDst);
  submit_copy(second);
  int ran = 0;
  const auto outcome = map_and_wait(second, device, 0, 8, [&] {
    EXPECT_EQ(second.map_state(), MapState::Pending);  // asked for, not yet answered
    ++ran;
    submit_copy(later);
  });
  EXPECT_EQ(ran, 1);
  // The result has two layers, checked in order: there must be an answer at all, and that answer
  // must be a success.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  std::vector<uint32_t> got(2);
  std::memcpy(got.data(), second.get_mapped_range(0, 8).data(), 8);
  EXPECT_EQ(got, values);
  second.unmap();
  // Waits out the copy into `later` that was submitted during the mapping, which the mapping
  // itself did not have to wait for.
  device.poll(PollType::Wait);
  EXPECT_TRUE(device.poll(PollType::Poll));  // the later work is done and retired
}

TEST_F(Buffers, MapSurvivesDroppingTheBufferHandle) {
  // Declared outside the block because the callback runs after the block has ended and still
  // writes to it.
  int calls = 0;
  {
    Buffer readback = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
    readback.map_async(MapMode::Read, 0, 16, [&](std::expected<void, GpuError> r) {
      EXPECT_TRUE(r.has_value());
      ++calls;
    });
  }
  // The only named handle to the buffer is gone by now, so the pending request itself has to keep
  // alive whatever it needs until it is answered.
  device.poll(PollType::Wait);
  EXPECT_EQ(calls, 1);
}

TEST_F(Buffers, InjectedMapFailureReachesTheCallback) {
  Buffer readback = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  // Set before map_async, so that this request is the one that meets the fault.
  device.inject_map_fault(MapFault::Fail);
  int calls = 0;
  std::string message;
  readback.map_async(MapMode::Read, 0, 16, [&](std::expected<void, GpuError> r) {
    ++calls;
    // Returns from the callback on an unexpected success, which keeps error() from being read when
    // there is none.
    ASSERT_FALSE(r.has_value());
    message = r.error().message;
  });
  device.poll(PollType::Wait);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(readback.map_state(), MapState::Unmapped);
  // The fault applies once; the next mapping works.
  EXPECT_EQ(read_buffer(readback).size(), 16u);
}

TEST_F(Buffers, DroppedMapCallbackIsDestroyedUncalled) {
  Buffer readback = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  device.inject_map_fault(MapFault::Drop);
  auto sentinel = std::make_shared<int>(0);
  // A weak pointer does not keep the integer alive. Once the shared pointer is moved into the
  // callback, the callback owns it alone, and `watch` expires exactly when the callback is
  // destroyed.
  std::weak_ptr<int> watch = sentinel;
  int calls = 0;
  readback.map_async(
      MapMode::Read, 0, 16,
      [&calls, keep = std::move(sentinel)](std::expected<void, GpuError>) { ++calls; });
  // The request is still held at this point; the callback may only be thrown away by the poll.
  EXPECT_FALSE(watch.expired());
  device.poll(PollType::Wait);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(readback.map_state(), MapState::Unmapped);
  // The dropped request must leave nothing pending behind, and the fault is used up, so an
  // ordinary read works again.
  EXPECT_EQ(read_buffer(readback).size(), 16u);
}

TEST_F(Buffers, InvalidMappingsFailThroughTheCallback) {
  Buffer readable = make_buffer(64, BufferUsage::MapRead | BufferUsage::CopyDst, "readable");
  Buffer storage = make_buffer(64, BufferUsage::Storage, "storage");
  struct Case {
    const char* what;
    Buffer buffer;
    uint64_t offset, size;
  };
  // Each case breaks one rule and keeps the others. Offset 4 with 16 bytes ends at 20, well inside
  // the 64, so only its alignment is wrong; offset 32 with 64 bytes is aligned but ends at 96.
  const Case cases[] = {
      {"no MAP_READ usage", storage, 0, 64},
      {"misaligned offset", readable, 4, 16},
      {"size not a multiple of 4", readable, 0, 6},
      {"range past the end", readable, 32, 64},
  };
  for (const Case& c : cases) {
    int calls = 0;
    bool failed = false;
    c.buffer.map_async(MapMode::Read, c.offset, c.size, [&](std::expected<void, GpuError> r) {
      ++calls;
      failed = !r.has_value();
    });
    device.poll(PollType::Wait);
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_TRUE(failed) << c.what;
    // Three cases share one buffer, so a failed request has to leave it unmapped or the next case
    // would fail for being pending instead.
    EXPECT_EQ(c.buffer.map_state(), MapState::Unmapped) << c.what;
  }
}

TEST_F(Buffers, SecondMapWhilePendingFailsAndUnmapAbortsTheFirst) {
  Buffer readback = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  std::vector<bool> results;
  auto record = [&](std::expected<void, GpuError> r) { results.push_back(r.has_value()); };
  readback.map_async(MapMode::Read, 0, 16, record);
  // The first request is still unanswered, so this one is refused, through its own callback.
  readback.map_async(MapMode::Read, 0, 16, record);
  readback.unmap();
  device.poll(PollType::Wait);
  // Exactly two entries means that each callback ran once. Both are failures, so the order in
  // which they were answered does not matter.
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  EXPECT_EQ(readback.map_state(), MapState::Unmapped);
}

TEST_F(Buffers, DestroyingTheDeviceFailsPendingMaps) {
  // A device of its own, so that the fixture's device survives the test.
  Device other = make_device(Limits::defaults(), "short_lived");
  auto b = other.create_buffer({"r", 16, BufferUsage::MapRead | BufferUsage::CopyDst, false});
  ASSERT_TRUE(b);
  int calls = 0;
  bool failed = false;
  b->map_async(MapMode::Read, 0, 16, [&](std::expected<void, GpuError> r) {
    ++calls;
    failed = !r.has_value();
  });
  // Drops the device while `b` is still held. The callback must have run by the time the
  // assignment returns, as there is no device left to poll.
  other = Device();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(failed);
}

TEST_F(Buffers, SubmittingAMappedBufferIsAnError) {
  Buffer readback = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst, "still_mapped");
  Buffer src = make_buffer(16, BufferUsage::CopySrc);
  // A complete read first shows that the buffer is usable and that an earlier, finished mapping is
  // not what causes the error.
  ASSERT_EQ(read_buffer(readback).size(), 16u);
  readback.map_async(MapMode::Read, 0, 16, [](std::expected<void, GpuError>) {});
  device.poll(PollType::Wait);
  ASSERT_EQ(readback.map_state(), MapState::Mapped);
  CommandEncoder enc = device.create_command_encoder();
  enc.copy_buffer_to_buffer(src, 0, readback, 0, 16);
  // Recording a copy into a mapped buffer is accepted; the state is checked when the commands are
  // submitted, because the buffer could be unmapped in between.
  auto cb = enc.finish();
  ASSERT_TRUE(cb);
  auto error = capture([&] { queue.submit(*cb); });
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("\"still_mapped\""), std::string::npos);
  readback.unmap();
}

TEST_F(Buffers, ObjectsDroppedWhileInFlightStayAlive) {
  Buffer readback = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  {
    std::vector<uint32_t> values = {1, 2, 3, 4};
    auto temp = device.create_buffer_init({"temporary", bytes_of(values), BufferUsage::CopySrc});
    ASSERT_TRUE(temp);
    CommandEncoder enc = device.create_command_encoder();
    enc.copy_buffer_to_buffer(*temp, 0, readback, 0, 16);
    auto cb = enc.finish();
    ASSERT_TRUE(cb);
    // Assigning an error destroys the buffer handle held by the expected. From here until the
    // submission only the command buffer can keep the source alive, and the command buffer is
    // itself dropped at the end of the block, perhaps before the copy has run.
    temp = std::unexpected(GpuError{});  // drop our handle before the submission
    queue.submit(*cb);
  }
  EXPECT_EQ(as_u32(read_buffer(readback)), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(Buffers, CountersCountCreatedObjects) {
  // The fixture may have created objects already, so the counts are compared as differences from
  // this point.
  ObjectCounters before = device.object_counters();
  Buffer b = make_buffer(16, BufferUsage::Uniform);
  CommandEncoder enc = device.create_command_encoder();
  submit(enc);
  ObjectCounters after = device.object_counters();
  EXPECT_EQ(after.buffers, before.buffers + 1);
  EXPECT_EQ(after.command_encoders, before.command_encoders + 1);
  EXPECT_EQ(after.submissions, before.submissions + 1);
  EXPECT_EQ(after.textures, before.textures);
  // No label was passed, so this is the one make_buffer gives by default.
  EXPECT_EQ(b.label(), "test_buffer");
}

}  // namespace
}  // namespace zelvik::gpu::test
