/*
 * Checks, decodes, repairs and encodes UTF-8. ill_formed_length applies the byte ranges of
 * well-formed UTF-8 to a non-ASCII sequence and measures how far it stays acceptable. decode
 * accepts the sequence only when that length is the full length its lead byte asks for. is_valid
 * and lossy walk the bytes, passing ASCII straight through and calling decode for anything else.
 * lossy keeps the original bytes of each accepted sequence and swaps each rejected one for a
 * single replacement, skipping ill_formed_length bytes.
 */
#include "utf8.hpp"

namespace corvast_edr::utf8 {
namespace {

unsigned char byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

// Length of the maximal prefix of an ill-formed sequence at the start of `bytes`: the lead
// byte plus every continuation byte that was still acceptable. At least 1.
std::size_t ill_formed_length(std::string_view bytes) {
  const unsigned char lead = byte_at(bytes, 0);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // The second byte has narrowed ranges: E0 needs A0..BF to rule out overlongs, ED 80..9F to
    // rule out surrogates, F0 90..BF to rule out overlongs, and F4 80..8F to rule out values above
    // U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80..C1 and F5..FF start no sequence here, so each one is a single ill-formed byte.
    return 1;
  }
  std::size_t i = 1;
  // The loop also stops at the end of the input, so a cut-off E2 82 at the end yields 2 and
  // becomes one replacement.
  for (; i <= need && i < bytes.size(); ++i) {
    const unsigned char b = byte_at(bytes, i);
    if (b < lo || b > hi) break;
    // Only the second byte has a narrowed range; every later byte takes 80..BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return i;
}

}  // namespace

std::optional<Decoded> decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const unsigned char lead = byte_at(bytes, 0);
  if (lead < 0x80) return Decoded{lead, 1};
  const std::size_t taken = ill_formed_length(bytes);
  std::size_t need = 0;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  // A shorter length means a byte was out of range or the input ran out.
  if (taken != need + 1) return std::nullopt;
  // Example: C3 A9 gives 3 from the lead and 29 from the next byte, and (3 << 6) | 0x29 is U+00E9.
  for (std::size_t i = 1; i <= need; ++i) cp = (cp << 6) | (byte_at(bytes, i) & 0x3Fu);
  return Decoded{cp, need + 1};
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (byte_at(bytes, i) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode(bytes.substr(i));
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (byte_at(bytes, i) < 0x80) {
      out.push_back(bytes[i]);
      ++i;
      continue;
    }
    const std::string_view rest = bytes.substr(i);
    if (const auto d = decode(rest)) {
      out.append(rest.substr(0, d->length));
      i += d->length;
    } else {
      out.append(kReplacement);
      // Example: E2 82 41 gives one U+FFFD for E2 82, and the 41 is then kept as it is.
      i += ill_formed_length(rest);
    }
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Example: U+00E9 becomes C0 | 3 = C3, then 80 | 29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace corvast_edr::utf8
