// Standard Base64 (RFC 4648 section 4, "=" padding, no line breaks): the one codec for every byte
// field of every JSON format of the system. Decoding is strict.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.hpp"

#include "base/bytes.hpp"
#include "base/json/read.hpp"

namespace qf::b64 {

std::string serialize(ByteView bytes);
// The same text written to `out`, which has room for encoded_size(bytes.size()) characters.
std::size_t encoded_size(std::size_t bytes) noexcept;
void encode_into(ByteView bytes, char* out) noexcept;
// The same text written over the bytes themselves: the `size` bytes at `buffer`, which has room for
// encoded_size(size), become their Base64. Groups are encoded from the last one back, so that each
// is read before anything is written over it.
void encode_in_place(std::uint8_t* buffer, std::size_t size) noexcept;

// Refuses a length that is not a multiple of 4, a character outside the alphabet, a group of four
// with a wrong number of "=" and non-zero trailing bits, with the text
// "invalid base64: {invalid length|invalid symbol|non-zero trailing bits|invalid padding length} at
// {offset}".
tl::expected<Bytes, std::string> deserialize(std::string_view text);
tl::expected<SecretBytes, std::string> deserialize_secret(std::string_view text);
// Decodes into `out`, which has room for text.size() / 4 * 3 bytes and may be where the text
// itself starts (decoding in place); the count of bytes written. On failure `out` holds a partial
// result.
tl::expected<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out);

// Field reader: the value must be a JSON string ("expected a string"), then it is decoded as above.
json::Status read(const json::Value& v, Bytes& out);

}  // namespace qf::b64
