/*
 * Computes SHA-256, SHA-384 and SHA-512 digests and their HMACs in plain C++, and passes the
 * class-based digest and HMAC calls on to the OpenSSL helpers. One template, Sha2, computes all
 * three digests. TShaParams supplies the word size, round count, block size, round constants and
 * rotation amounts. The initial hash values and the output length passed in tell SHA-384 apart
 * from SHA-512. Hmac wraps any of the Builtin digest functions, given the block size that matches
 * it. Every result is raw bytes in a std::string, and ToHex turns those bytes into text.
 */
#include "net/klvNet_Hash.h"

#include <cstdint>
#include <cstring>

#include "base/klvStrUtils.h"
#include "net/klvNet_OpenSSL.h"

namespace klv {

namespace {

// Round constants for the 32-bit variant, one per round: TShaParams<uint32_t>::K points here, and
// round i adds K[i] into t1.
constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Round constants for the 64-bit variant, one for each of its 80 rounds, reached through
// TShaParams<uint64_t>::K.
constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// Rotates right by n bits. n must lie between 1 and the word width minus 1, because shifting by
// the full width is undefined; every rotation amount in TShaParams is in that range.
template <typename T> constexpr T Rotr(T x, unsigned n) { return (x >> n) | (x << (sizeof(T) * 8 - n)); }

// The constants that tell SHA-256 (32-bit words) from SHA-384/512 (64-bit words): rounds,
// block size, the round constants and the rotation amounts of the four sigma functions.
template <typename W> struct TShaParams;
template <> struct TShaParams<uint32_t> {
  static constexpr int Rounds = 64;
  static constexpr size_t Block = 64;
  static constexpr const uint32_t* K = K256;
  static constexpr unsigned s0[3] = {7, 18, 3}, s1[3] = {17, 19, 10}, S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25};
};
template <> struct TShaParams<uint64_t> {
  static constexpr int Rounds = 80;
  static constexpr size_t Block = 128;
  static constexpr const uint64_t* K = K512;
  static constexpr unsigned s0[3] = {1, 8, 7}, s1[3] = {19, 61, 6}, S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41};
};

// SHA-2 of Data from the initial hash values Init; the first OutLen bytes of the result.
template <typename W> std::string Sha2(const std::string& data, const W (&init)[8], size_t outLen) {
  using P = TShaParams<W>;
  constexpr size_t wordBytes = sizeof(W);
  W h[8];
  std::memcpy(h, init, sizeof h);
  std::string m = data;
  // Taken from data before padding grows m, so it counts only the caller's bytes.
  const uint64_t bitLen = static_cast<uint64_t>(data.size()) * 8;
  // A single 1 bit directly after the message starts the padding.
  m += '\x80';
  // The message length fills the last two words of the final block (its high bits are 0 here).
  while (m.size() % P::Block != P::Block - 2 * wordBytes) m += '\0';
  // Appends nothing for 32-bit words; for 64-bit words it adds the 8 zero high bytes of the
  // 16-byte length field. Example: a 3-byte SHA-256 message grows to 4 bytes, is zero-filled to
  // 56, and the 8 length bytes complete one 64-byte block. A 56-byte message reaches 57, so it is
  // filled to 120 and becomes two blocks.
  m.append(2 * wordBytes - 8, '\0');
  // The bit length is written big-endian, most significant byte first.
  for (int i = 7; i >= 0; --i) m += static_cast<char>((bitLen >> (i * 8)) & 0xFF);
  for (size_t off = 0; off < m.size(); off += P::Block) {
    // The message schedule holds the block's 16 words, then words derived from them up to Rounds.
    W wd[P::Rounds];
    for (size_t i = 0; i < 16; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(m.data() + off + i * wordBytes);
      wd[i] = 0;
      // Each word is assembled big-endian from wordBytes bytes.
      for (size_t j = 0; j < wordBytes; ++j) wd[i] = static_cast<W>((wd[i] << 8) | b[j]);
    }
    for (int i = 16; i < P::Rounds; ++i) {
      const W x = wd[i - 15], y = wd[i - 2];
      const W s0 = Rotr(x, P::s0[0]) ^ Rotr(x, P::s0[1]) ^ (x >> P::s0[2]);
      const W s1 = Rotr(y, P::s1[0]) ^ Rotr(y, P::s1[1]) ^ (y >> P::s1[2]);
      // Sums wrap modulo 2^32 or 2^64 because W is unsigned, which the algorithm relies on.
      wd[i] = wd[i - 16] + s0 + wd[i - 7] + s1;
    }
    // The working variables start from the running hash. hh takes the role of the eighth variable
    // because the name h already belongs to the array.
    W a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < P::Rounds; ++i) {
      const W s1 = Rotr(e, P::S1[0]) ^ Rotr(e, P::S1[1]) ^ Rotr(e, P::S1[2]);
      const W ch = (e & f) ^ (~e & g);
      const W t1 = hh + s1 + ch + P::K[i] + wd[i];
      const W s0 = Rotr(a, P::S0[0]) ^ Rotr(a, P::S0[1]) ^ Rotr(a, P::S0[2]);
      const W maj = (a & b) ^ (a & c) ^ (b & c);
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + s0 + maj;
    }
    // Each block's result is added into the running hash, and the next block starts from that
    // hash.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  std::string out;
  // Words are emitted big-endian, so out holds all eight words, 32 or 64 bytes, before it is cut.
  for (W v : h)
    for (int i = static_cast<int>(wordBytes) - 1; i >= 0; --i) out += static_cast<char>((v >> (i * 8)) & 0xFF);
  // SHA-384 keeps 48 of the 64 bytes, that is, its first six words; SHA-256 and SHA-512 keep every
  // byte.
  out.resize(outLen);
  return out;
}

constexpr uint32_t Init256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint64_t Init512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                 0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
constexpr uint64_t Init384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                                 0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

template <typename F> std::string Hmac(const std::string& key, const std::string& data, size_t blockSize, F hash) {
  // A key longer than blockSize is replaced by its digest. A key of blockSize bytes or fewer is
  // used as it is and zero-filled to the block length.
  std::string k = key.size() > blockSize ? hash(key) : key;
  k.resize(blockSize, '\0');
  std::string iPad(blockSize, '\0'), oPad(blockSize, '\0');
  for (size_t i = 0; i < blockSize; ++i) {
    iPad[i] = static_cast<char>(k[i] ^ 0x36);
    oPad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  // Inner hash over key XOR ipad followed by data, then outer hash over key XOR opad followed by
  // the inner digest.
  return hash(oPad + hash(iPad + data));
}

} // namespace

std::string BuiltinSHA256(const std::string& data) { return Sha2(data, Init256, 32); }
std::string BuiltinSHA384(const std::string& data) { return Sha2(data, Init384, 48); }
std::string BuiltinSHA512(const std::string& data) { return Sha2(data, Init512, 64); }
std::string BuiltinHMACSHA256(const std::string& key, const std::string& data) {
  // SHA-256 works on 64-byte blocks, and SHA-384 and SHA-512 on 128-byte blocks, matching
  // TShaParams.
  return Hmac(key, data, 64, BuiltinSHA256);
}
std::string BuiltinHMACSHA384(const std::string& key, const std::string& data) {
  return Hmac(key, data, 128, BuiltinSHA384);
}
std::string BuiltinHMACSHA512(const std::string& key, const std::string& data) {
  return Hmac(key, data, 128, BuiltinSHA512);
}

std::string ToHex(const std::string& bytes) { return HexEncode(bytes); }

// Each call passes FAlgorithm, the name given at construction (for example "SHA256"), to the
// OpenSSL helper.
bool TIdHashSHA2::IsAvailable() const { return OpenSSLDigestAvailable(FAlgorithm); }
std::string TIdHashSHA2::HashString(const std::string& data) const { return OpenSSLDigest(FAlgorithm, data); }
std::string TIdHashSHA2::HashStringAsHex(const std::string& data) const { return ToHex(HashString(data)); }

bool TIdHMACSHA2::IsAvailable() const { return OpenSSLDigestAvailable(FAlgorithm); }
// Key is read anew on each call, so changing it between calls affects the next HMAC.
std::string TIdHMACSHA2::HashValue(const std::string& data) const { return OpenSSLHMAC(FAlgorithm, Key, data); }

} // namespace klv
