/*
 * Collects the fragments of one frame at a time for each stream and source pair, then joins them
 * in index order once none is missing. An entry in the shared map goes from collecting to done, by
 * delivery or by exceeding the byte bound, and a newer frame id starts it afresh. Entries stay
 * until forget_stream erases them, so idle streams still count against the limit.
 */
#include "sdk/voice/video_assembly.hpp"

namespace orvanta {

std::size_t VideoAssembler::buffered_bytes() const {
  std::size_t n = 0;
  for (const auto& [key, p] : streams_) n += p.bytes;
  return n;
}

AssemblyOutcome VideoAssembler::add(const media_packet::Video& v) {
  AssemblyOutcome out;
  if (v.fragment_count == 0 || v.fragment_index >= v.fragment_count) return out;
  const std::pair key{v.stream, v.source};
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    if (streams_.size() >= kMaxAssemblyStreams) {
      out.want_keyframe = true;
      return out;
    }
    it = streams_.emplace(key, Partial{}).first;
    it->second.frame_id = v.frame_id;
    it->second.count = v.fragment_count;
    it->second.timestamp = v.timestamp;
    it->second.flags = v.flags;
  }
  Partial& p = it->second;
  // The unsigned difference read as signed keeps the order across the wrap: id 1 after 0xFFFFFFFF
  // gives 2, so it is newer.
  if (v.frame_id != p.frame_id) {
    // Frame ids only grow (wrapping); an older one is late and ignored.
    if (static_cast<std::int32_t>(v.frame_id - p.frame_id) < 0) return out;
    if (!p.done) out.want_keyframe = true;
    p = Partial{};
    p.frame_id = v.frame_id;
    p.count = v.fragment_count;
    p.timestamp = v.timestamp;
    p.flags = v.flags;
  }
  if (p.done || v.fragment_count != p.count || v.timestamp != p.timestamp || v.flags != p.flags ||
      p.pieces.contains(v.fragment_index))
    return out;
  // The fixed overhead makes even an empty payload count towards the bound.
  const std::size_t cost = v.payload.size() + kAssemblyFragmentOverhead;
  if (p.bytes + cost > kMaxAssemblyBytesPerStream) {
    p.pieces.clear();
    p.bytes = 0;
    p.done = true;  // the rest of this frame is dropped too
    out.want_keyframe = true;
    return out;
  }
  p.pieces.emplace(v.fragment_index, std::vector<std::uint8_t>(v.payload.begin(), v.payload.end()));
  p.bytes += cost;
  // Duplicates and indexes at or above the count were turned away, so equal sizes mean that every
  // index is present.
  if (p.pieces.size() < p.count) return out;

  AssembledFrame f;
  f.stream = v.stream;
  f.source = v.source;
  f.frame_id = p.frame_id;
  f.timestamp = p.timestamp;
  f.flags = p.flags;
  f.header = video_auth_header(f.stream, f.source, f.frame_id, f.timestamp, f.flags);
  f.frame.reserve(p.bytes);
  for (auto& [index, piece] : p.pieces) f.frame.insert(f.frame.end(), piece.begin(), piece.end());
  p.pieces.clear();
  p.bytes = 0;
  p.done = true;
  out.frame = std::move(f);
  return out;
}

}  // namespace orvanta
