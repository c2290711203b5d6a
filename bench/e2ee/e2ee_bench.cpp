// SFrame frame protection against plain OpenSSL AES-128-GCM on the same
// buffers, and HPKE single-shot seal/open rates.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>

#include "e2ee/hpke.hpp"
#include "e2ee/mls/framing.hpp"
#include "e2ee/sframe.hpp"

using namespace orvanta::e2ee;

namespace {

const Bytes kBaseKey(16, 0x42);
const Bytes kMetadata(12, 0x07);  // a media datagram header's worth of bound bytes

// Plain OpenSSL: one context with the key set once, per frame a nonce, the
// associated data, the payload and the tag.
struct RawGcm {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  RawGcm() {
    std::uint8_t key[16] = {1};
    EVP_EncryptInit_ex2(enc, EVP_aes_128_gcm(), key, nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, EVP_aes_128_gcm(), key, nullptr, nullptr);
  }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void seal(const std::uint8_t* nonce, const Bytes& aad, const Bytes& pt, std::uint8_t* out) {
    int len = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc, out, &len, pt.data(), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(enc, out + pt.size(), &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, out + pt.size());
  }
  bool open(const std::uint8_t* nonce, const Bytes& aad, const Bytes& ct, std::uint8_t* out) {
    int len = 0;
    const std::size_t n = ct.size() - 16;
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec, out, &len, ct.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(ct.data() + n));
    return EVP_DecryptFinal_ex(dec, out + n, &len) == 1;
  }
};

void BM_RawGcmSeal(benchmark::State& state) {
  RawGcm gcm;
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab), out(pt.size() + 16), aad = kMetadata;
  std::uint8_t nonce[12] = {};
  std::uint64_t ctr = 0;
  for (auto _ : state) {
    nonce[11] = static_cast<std::uint8_t>(++ctr);
    gcm.seal(nonce, aad, pt, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawGcmOpen(benchmark::State& state) {
  RawGcm gcm;
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab), ct(pt.size() + 16), out(pt.size()), aad = kMetadata;
  std::uint8_t nonce[12] = {};
  gcm.seal(nonce, aad, pt, ct.data());
  for (auto _ : state) {
    bool ok = gcm.open(nonce, aad, ct, out.data());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The sender as the voice path uses it: counter, header, new frame buffer.
void BM_SFrameProtect(benchmark::State& state) {
  sframe::Sender tx(*sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey));
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab);
  for (auto _ : state) {
    auto frame = tx.protect(kMetadata, pt);
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Into a caller's buffer, as the raw baseline does.
void BM_SFrameProtectInto(benchmark::State& state) {
  auto key = *sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey);
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab), out(sframe::protected_size(pt.size()));
  std::uint64_t ctr = 0;
  for (auto _ : state) {
    auto n = key.protect_into(ctr++, kMetadata, pt, out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SFrameUnprotect(benchmark::State& state) {
  auto key = *sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey);
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab);
  Bytes frame = *key.protect(123456, kMetadata, pt);
  for (auto _ : state) {
    auto h = sframe::parse_header(frame);
    auto out = key.unprotect(*h, frame, kMetadata);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Receiver path: header, key lookup, replay window, authentication. Each
// iteration opens the next of a ring of frames; the window is re-created when
// the ring wraps (outside the timing).
void BM_SFrameReceiver(benchmark::State& state) {
  // Enough frames to run a while, few enough to stay in cache.
  const std::uint64_t kRing = std::clamp<std::uint64_t>((8u << 20) / static_cast<std::uint64_t>(state.range(0)), 64, 4096);
  auto key = *sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey);
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab);
  std::vector<Bytes> frames;
  for (std::uint64_t i = 0; i < kRing; ++i) frames.push_back(*key.protect(i, kMetadata, pt));
  auto make = [] {
    auto rx = std::make_unique<sframe::Receiver>(sframe::CipherSuite::AesGcm128Sha256);
    (void)rx->add_key(0x20015, kBaseKey);
    return rx;
  };
  auto rx = make();
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (i == kRing) {
      state.PauseTiming();
      rx = make();
      i = 0;
      state.ResumeTiming();
    }
    auto out = rx->unprotect(frames[i++], kMetadata);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_HpkeSeal(benchmark::State& state) {
  auto hpke = *hpke::Hpke::create(hpke::Suite{});
  auto r = *hpke.generate_key_pair();
  Bytes pt(static_cast<std::size_t>(state.range(0)), 1), info(16, 2);
  for (auto _ : state) {
    auto sealed = hpke.seal(r.pub, info, {}, pt);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HpkeOpen(benchmark::State& state) {
  auto hpke = *hpke::Hpke::create(hpke::Suite{});
  auto r = *hpke.generate_key_pair();
  Bytes pt(static_cast<std::size_t>(state.range(0)), 1), info(16, 2);
  auto sealed = *hpke.seal(r.pub, info, {}, pt);
  for (auto _ : state) {
    auto opened = hpke.open(sealed.enc, r.priv, info, {}, sealed.ct);
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}

// An MLS application message of the given size: sign, protect as a
// PrivateMessage, unprotect and verify (one sender, one receiver).
void BM_MlsApplicationMessage(benchmark::State& state) {
  using namespace orvanta::e2ee::mls;
  auto cs = *CipherSuite::create(kSuiteX25519Aes128Sha256Ed25519);
  auto sig = *ed25519_generate();
  GroupContext ctx;
  ctx.cipher_suite = cs.id();
  ctx.group_id = Bytes(16, 1);
  Bytes secret(32, 2), sender_data(32, 3);
  RatchetConfig wide{5, 0xFFFFFFFFu};
  auto tx = *SecretTree::create(cs, secret, 8, wide);
  auto rx = *SecretTree::create(cs, secret, 8, wide);
  FramedContent f;
  f.group_id = ctx.group_id;
  f.sender = Sender::member(3);
  f.content = ApplicationData{Bytes(static_cast<std::size_t>(state.range(0)), 0x61)};
  for (auto _ : state) {
    auto ac = framing::sign(cs, WireFormat::PrivateMessage, f, sig.priv, ctx);
    auto m = framing::protect_private(cs, *ac, tx, sender_data);
    auto back = framing::unprotect_private(cs, *m, rx, sender_data);
    bool ok = back && framing::verify_signature(cs, *back, sig.pub, ctx);
    if (!ok) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_MlsApplicationMessage)->Arg(100)->Arg(4096);
BENCHMARK(BM_RawGcmSeal)->Arg(1024)->Arg(100 * 1024);
BENCHMARK(BM_SFrameProtect)->Arg(1024)->Arg(100 * 1024);
BENCHMARK(BM_SFrameProtectInto)->Arg(1024)->Arg(100 * 1024);
BENCHMARK(BM_RawGcmOpen)->Arg(1024)->Arg(100 * 1024);
BENCHMARK(BM_SFrameUnprotect)->Arg(1024)->Arg(100 * 1024);
BENCHMARK(BM_SFrameReceiver)->Arg(1024)->Arg(100 * 1024);
BENCHMARK(BM_HpkeSeal)->Arg(64)->Arg(1024);
BENCHMARK(BM_HpkeOpen)->Arg(64)->Arg(1024);

BENCHMARK_MAIN();
