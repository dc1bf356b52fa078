// Byte-order codecs for external layouts: load and store unsigned integers
// of 16, 32 and 64 bits at a byte pointer, little- or big-endian, whatever
// the host's order and alignment. The one place in the tree that does this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::bytes {

template <typename T>
inline T load_le(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | b[i]);
  return v;
}

template <typename T>
inline T load_be(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[i]);
  return v;
}

template <typename T>
inline void store_le(void* p, T v) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <typename T>
inline void store_be(void* p, T v) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < sizeof(T); ++i) b[sizeof(T) - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint16_t le16(const void* p) { return load_le<std::uint16_t>(p); }
inline std::uint32_t le32(const void* p) { return load_le<std::uint32_t>(p); }
inline std::uint64_t le64(const void* p) { return load_le<std::uint64_t>(p); }
inline std::uint16_t be16(const void* p) { return load_be<std::uint16_t>(p); }
inline std::uint32_t be32(const void* p) { return load_be<std::uint32_t>(p); }
inline std::uint64_t be64(const void* p) { return load_be<std::uint64_t>(p); }

inline void put_le16(void* p, std::uint16_t v) { store_le(p, v); }
inline void put_le32(void* p, std::uint32_t v) { store_le(p, v); }
inline void put_le64(void* p, std::uint64_t v) { store_le(p, v); }
inline void put_be16(void* p, std::uint16_t v) { store_be(p, v); }
inline void put_be32(void* p, std::uint32_t v) { store_be(p, v); }
inline void put_be64(void* p, std::uint64_t v) { store_be(p, v); }

}  // namespace plat::bytes
