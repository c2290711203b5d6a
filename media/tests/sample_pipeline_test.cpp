/*
 * Checks the voice samples' way from device blocks to engine frames and back. Where a ring is
 * involved, a test keeps one end and lets the code under test work on the other, so the ring's
 * contents show what was written or read. Tests with a second thread join it before they end, and
 * the order of notify, receive and join is part of what they check. The expected numbers fit an
 * engine rate of 48000 Hz and frames of 960 samples, which is 20 ms.
 */
#include "media/sample_pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

namespace orvanta::media {
namespace {

// Sizes the vector from occupied() before popping, so the result has exactly the samples waiting.
// The count stays valid because no other thread uses the ring in the tests that call this.
std::vector<float> drain(RingConsumer& ring) {
  std::vector<float> out(ring.occupied());
  ring.pop(out);
  return out;
}

TEST(SampleRing, PushDropsTheNewestAndPopKeepsOrderAcrossTheWrap) {
  auto [producer, consumer] = make_ring(4);
  EXPECT_EQ(producer.push(std::vector<float>{1, 2, 3}), 3u);
  float one = 0;
  ASSERT_TRUE(consumer.pop_one(one));
  EXPECT_EQ(one, 1);
  // Two places free: 4 and 5 fit, 6 is the newest and goes.
  EXPECT_EQ(producer.push(std::vector<float>{4, 5, 6}), 2u);
  EXPECT_EQ(producer.free_space(), 0u);
  EXPECT_EQ(drain(consumer), (std::vector<float>{2, 3, 4, 5}));
  EXPECT_FALSE(consumer.pop_one(one));
}

TEST(SampleRing, AnEndOutlivesTheOther) {
  auto ring = make_ring(2);
  // Taking the producer out of the pair lets the consumer be destroyed on its own. The later push
  // must still find valid storage: with a capacity of 2 it accepts 1 and 2 and drops 3.
  RingProducer producer = std::move(ring.first);
  { RingConsumer gone = std::move(ring.second); }
  EXPECT_EQ(producer.push(std::vector<float>{1, 2, 3}), 2u);
}

TEST(Conversions, DeviceValuesToFloatAndBack) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Signed 16-bit values are scaled by 32768, so 16384 gives 0.5. Unsigned ones are centred on
  // 32768 first, so 0 gives -1 and 32768 gives silence.
  EXPECT_EQ(to_float(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(to_float(std::int16_t{16384}), 0.5f);
  EXPECT_EQ(to_float(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(to_float(std::uint16_t{32768}), 0.0f);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so its negation would
  // have a wider type and be rejected as narrowing in the braces.
  EXPECT_EQ(to_float(std::int32_t{-2147483647 - 1}), -1.0f);
  EXPECT_EQ(to_float(std::int32_t{1073741824}), 0.5f);

  struct Case {
    float s;
    std::int16_t i16;
    std::uint16_t u16;
    std::int32_t i32;
  };
  // At 1.0 the scaled value 32768 is one above the int16 maximum, hence 32767. For -0.99999 it is
  // about -32767.67, cut to -32767. The unsigned result 1 shows that the cut comes before the
  // offset: 32768 - 32767.67 would be cut to 0.
  const Case cases[] = {
      {0.0f, 0, 32768, 0},
      {0.5f, 16384, 49152, 1073741824},
      {1.0f, 32767, 65535, 2147483647},  // saturates instead of wrapping
      {-1.0f, -32768, 0, -2147483647 - 1},
      {2.0f, 32767, 65535, 2147483647},
      {-3.0f, -32768, 0, -2147483647 - 1},
      {-0.99999f, -32767, 1, -2147462144},  // truncated toward zero
      {nan, 0, 32768, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(from_float<std::int16_t>(c.s), c.i16);
    EXPECT_EQ(from_float<std::uint16_t>(c.s), c.u16);
    EXPECT_EQ(from_float<std::int32_t>(c.s), c.i32);
    // NaN compares unequal even to itself, so it is left out here. The other values must come
    // through as they are, including 2.0 and -3.0, since float to float does not clamp.
    if (!std::isnan(c.s)) {
      EXPECT_EQ(from_float<float>(c.s), c.s);
    }
  }
}

TEST(Resampler, ExactOutputsCarriedAcrossBlocks) {
  struct Case {
    const char* name;
    double step;
    std::vector<std::vector<float>> blocks;
    std::vector<std::vector<float>> outputs;
    double position;
    float last;
  };
  // Position counts input samples, with 0 for the last sample of the previous block and 1 for the
  // first of this one. At step 0.5 the first block is read at 1, 1.5 up to 4; the next position,
  // 4.5, less the block's 4 samples leaves 0.5. The second block then starts halfway between 4 and
  // 6, giving 5.
  const Case cases[] = {
      {"unit step passes samples and keeps the state", 1.0, {{1, 2, 3}}, {{1, 2, 3}}, 1.0, 0.0f},
      {"upsampling by two interpolates, then joins the next block to the last sample",
       0.5,
       {{1, 2, 3, 4}, {6}},
       {{1, 1.5f, 2, 2.5f, 3, 3.5f, 4}, {5, 6}},
       0.5,
       6.0f},
      {"downsampling by two takes every second sample", 2.0, {{1, 2, 3, 4, 5}, {6, 7, 8}}, {{1, 3, 5}, {7}}, 1.0, 8.0f},
      {"an empty block leaves the state as it was", 0.5, {{}}, {{}}, 1.0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One resampler serves all blocks of a case, because the carried position and last sample are
    // what is being checked.
    Resampler r{c.step};
    for (std::size_t b = 0; b < c.blocks.size(); ++b) {
      std::vector<float> out;
      resample_linear(r, c.blocks[b], out);
      EXPECT_EQ(out, c.outputs[b]) << "block " << b;
    }
    EXPECT_DOUBLE_EQ(r.position, c.position);
    EXPECT_EQ(r.last, c.last);
  }
}

TEST(Resampler, Capture44100In441SampleBlocksGivesAbout480PerBlockWithoutGaps) {
  // A ramp stays a ramp only when consecutive blocks join seamlessly.
  Resampler split = capture_resampler(44100);
  // A second resampler with its own state takes the whole input at once and serves as the
  // reference for the split run.
  Resampler whole = capture_resampler(44100);
  std::vector<float> in(441 * 10);
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = static_cast<float>(k);
  std::vector<float> pieces;
  for (std::size_t b = 0; b < 10; ++b) {
    std::size_t before = pieces.size();
    // The resampler appends to its output, so the growth of the vector is this block's yield. The
    // step is 44100 / 48000 = 0.91875, and 441 / 0.91875 = 480; rounding in the carried position
    // can move one output to a neighbouring block.
    resample_linear(split, std::span<const float>(in).subspan(b * 441, 441), pieces);
    std::size_t made = pieces.size() - before;
    EXPECT_TRUE(made >= 479 && made <= 481) << made;  // varies by one around 480
  }
  std::vector<float> once;
  resample_linear(whole, in, once);
  ASSERT_EQ(pieces.size(), once.size());
  for (std::size_t k = 0; k < once.size(); ++k) EXPECT_NEAR(pieces[k], once[k], 1e-2) << k;
  EXPECT_EQ(pieces.front(), 0.0f);
  // The input rises by 1 per sample, so the output rises by the step itself. A repeated or lost
  // sample at a block join would show as a different slope.
  for (std::size_t k = 1; k < pieces.size(); ++k) EXPECT_NEAR(pieces[k] - pieces[k - 1], 0.91875f, 1e-2) << k;
}

TEST(Downmix, ChannelSelectionPerBlock) {
  struct Case {
    const char* name;
    unsigned channels;
    std::vector<float> block;
    std::vector<float> mono;
  };
  // Two frames of twelve channels with signal in channel 0 alone: 12 / 12 = 1 and 24 / 12 = 2.
  std::vector<float> twelve;
  for (int f = 0; f < 2; ++f)
    for (int k = 0; k < 12; ++k) twelve.push_back(k == 0 ? 12.0f * (f + 1) : 0.0f);
  // The level is compared by energy over the whole block. Left has 400 + 400 + 100 + 100 = 1000; a
  // right channel with energy 1 is exactly 30 dB down and is averaged in, so 20 and 1 give 10.5.
  // With 0.99 the energy is 0.98, just under the limit, and left passes alone.
  const Case cases[] = {
      {"mono passes unchanged", 1, {0.25f, -0.5f, 1}, {0.25f, -0.5f, 1}},
      {"a silent right channel is left out, not averaged in", 2, {0.5f, 0, -0.25f, 0}, {0.5f, -0.25f}},
      {"a channel exactly 30 dB down is still averaged in",
       2,
       {20, 1, 20, 0, 10, 0, 10, 0},
       {10.5f, 10, 5, 5}},
      {"a channel just below 30 dB down is left out", 2, {20, 0.99f, 20, 0, 10, 0, 10, 0}, {20, 20, 10, 10}},
      {"digital silence averages both channels", 2, {0, 0, 0, 0}, {0, 0}},
      {"a trailing partial frame is ignored", 2, {1, 1, 3, 3, 9}, {1, 3}},
      {"more than eight channels are averaged plainly", 12, twelve, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [producer, consumer] = make_ring(64);
    // A 48000 Hz device needs no rate change, so the ring receives the plain downmix. Its 64
    // places exceed the longest case, so nothing is dropped.
    CaptureSink sink{{}, {}, std::move(producer), c.channels, capture_resampler(48000)};
    capture_downmix(sink, c.block);
    EXPECT_EQ(drain(consumer), c.mono);
  }
}

TEST(Downmix, AFullCaptureRingDropsTheNewest) {
  auto [producer, consumer] = make_ring(3);
  CaptureSink sink{{}, {}, std::move(producer), 1, capture_resampler(48000)};
  capture_downmix(sink, std::vector<float>{1, 2});
  // One place is left of three, so 3 fits and 4 is dropped.
  capture_downmix(sink, std::vector<float>{3, 4});
  EXPECT_EQ(drain(consumer), (std::vector<float>{1, 2, 3}));
}

TEST(Playback, FillWritesOneRingSamplePerFrameToEveryChannel) {
  auto [producer, consumer] = make_ring(8);
  producer.push(std::vector<float>{0.5f});
  std::int16_t block[7];
  // The value -7 marks samples that were not written. Seven samples at three channels make two
  // whole frames and one left over.
  std::fill(std::begin(block), std::end(block), std::int16_t{-7});
  fill_playback(consumer, 3, block, 7);
  // The second frame finds the ring empty; the trailing sample stays.
  EXPECT_EQ(std::vector<std::int16_t>(block, block + 7), (std::vector<std::int16_t>{16384, 16384, 16384, 0, 0, 0, -7}));

  std::uint16_t unsigned_block[4] = {1, 1, 1, 1};
  // The ring is empty by now, so this block gets silence, which for unsigned samples is the
  // midpoint 32768 and not 0.
  fill_playback(consumer, 2, unsigned_block, 4);
  EXPECT_EQ(std::vector<std::uint16_t>(unsigned_block, unsigned_block + 4),
            (std::vector<std::uint16_t>(4, 32768)));
}

TEST(Playback, PushesTo44100FillThe120MsRingAfterSixAndLatencyFollows) {
  // The sink starts without a ring, and its latency must then be 0. The ring is attached
  // afterwards, sized for 120 ms: 44100 * 0.12 = 5292.
  PlaybackSink sink{{}, {}, playback_resampler(44100), 44100};
  auto [producer, consumer] = make_ring(playback_ring_samples(44100));
  sink.ring = std::move(producer);
  EXPECT_EQ(consumer.capacity(), 5292u);
  EXPECT_EQ(playback_ring_samples(48000), 5760u);
  EXPECT_EQ(playback_ring_samples(0), 1u);
  EXPECT_EQ(playback_latency(sink).count(), 0.0);

  std::vector<float> frame(kFrameSamples, 0.25f);
  std::size_t before = 0;
  for (int push = 1; push <= 5; ++push) {
    push_playback(sink, frame);
    std::size_t added = consumer.occupied() - before;
    EXPECT_TRUE(added == 882 || added == 883) << added;
    before = consumer.occupied();
  }
  // A frame yields at least 960 * 44100 / 48000 = 882 samples, so the sixth push reaches 6 * 882 =
  // 5292. The seventh finds the ring full and must change nothing; 5292 / 44100 gives the 0.12 s.
  push_playback(sink, frame);
  push_playback(sink, frame);
  EXPECT_EQ(consumer.occupied(), 5292u);
  EXPECT_DOUBLE_EQ(playback_latency(sink).count(), 0.12);
}

TEST(FramePump, CutsWholeFramesAndEndsWhenTheReceiverGoes) {
  auto source = std::make_shared<CaptureSource>();
  auto [producer, consumer] = make_ring(kCaptureRingSamples);
  // The ring goes in before the thread starts, so this write needs no lock.
  source->ring = std::move(consumer);
  auto wake = std::make_shared<WakeSignal>();
  auto [sender, receiver] = make_frame_channel();
  std::thread pump(capture_frame_pump, source, wake, std::move(sender));

  // One sample short of a frame: the pump is woken but must send nothing, and the receive times
  // out.
  std::vector<float> ramp(959);
  for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k);
  producer.push(ramp);
  wake->notify();
  EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(100)));

  producer.push(std::vector<float>{959, 960, 961});
  wake->notify();
  auto frame = receiver.receive(std::chrono::seconds(5));
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), kFrameSamples);
  EXPECT_EQ(frame->front(), 0.0f);
  EXPECT_EQ(frame->back(), 959.0f);
  {
    // The pump is still running and may use the ring, so it is read under the source's mutex. Of
    // 959 + 3 samples, 960 went into the frame and 2 remain.
    std::lock_guard lock(source->mutex);
    EXPECT_EQ(source->ring.occupied(), 2u);
  }

  { FrameReceiver gone = std::move(receiver); }
  pump.join();  // returns only because the receiver is gone
}

TEST(FrameChannel, KeepsTheNewestHundredMillisecondsWhenTheOwnerFallsBehind) {
  auto [sender, receiver] = make_frame_channel();
  const std::size_t sent = kMaxQueuedFrames + 3;
  // Each frame is filled with its own number, so its first sample tells which frame was kept. The
  // queue holds 5 frames of 20 ms; of 8 sent, 0 to 2 are dropped and 3 to 7 remain in order.
  for (std::size_t k = 0; k < sent; ++k) ASSERT_TRUE(sender.send(Frame(kFrameSamples, static_cast<float>(k))));
  EXPECT_EQ(kMaxQueuedFrames * kFrameSamples * 1000 / kEngineRate, 100u);  // milliseconds held at most
  EXPECT_EQ(receiver.dropped(), 3u);
  for (std::size_t k = 3; k < sent; ++k) {
    auto frame = receiver.receive(std::chrono::milliseconds(0));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->front(), static_cast<float>(k));
  }
  EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(0)));
}

// The owner sleeps until its wake is called: once for every frame, with the
// frame already there to take, and once when the sender goes.
TEST(FrameChannel, WakesItsReceiverForEveryFrameAndWhenTheSenderGoes) {
  auto [sender, receiver] = make_frame_channel();
  // What each wake finds: a frame to take, or the channel closed.
  std::string found;
  receiver.set_wake([&, r = &receiver] {
    found += r->receive(std::chrono::milliseconds(0)) ? 'f' : r->closed() ? 'c' : '-';
  });
  // The thread's lambda owns the sender, so the sender goes when the thread ends, which gives the
  // final 'c'. The string is read after the join, when no more wakes can come.
  std::thread device([s = std::move(sender)]() mutable {
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(s.send(Frame(kFrameSamples, 0.0f)));
  });
  device.join();
  EXPECT_EQ(found, "fffc");

  // A receiver that is gone is not called.
  auto [late_sender, late_receiver] = make_frame_channel();
  int calls = 0;
  late_receiver.set_wake([&] { ++calls; });
  { FrameReceiver gone = std::move(late_receiver); }
  EXPECT_FALSE(late_sender.send(Frame(kFrameSamples, 0.0f)));
  EXPECT_EQ(calls, 0);
}

TEST(FramePump, EndsWhenItsWakeSignalCloses) {
  auto source = std::make_shared<CaptureSource>();
  source->ring = make_ring(kCaptureRingSamples).second;
  auto wake = std::make_shared<WakeSignal>();
  auto [sender, receiver] = make_frame_channel();
  std::thread pump(capture_frame_pump, source, wake, std::move(sender));
  // The close may come before the pump first waits, so the signal has to stay closed for a later
  // wait to see it.
  wake->close();
  pump.join();  // returns although the receiver is still there
  // The pump owned the sender, so its end closes the channel.
  EXPECT_TRUE(receiver.closed());
}

}  // namespace
}  // namespace orvanta::media
