// Byte strings, and the self-wiping containers that every secret of the system lives in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Writes zeros the compiler may not remove (sodium_memzero).
void secure_wipe(void* data, std::size_t size) noexcept;

inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Allocator whose deallocate wipes the block first, so that growth of a secret buffer leaves no
// copies behind in freed memory.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// A byte buffer for secret material; its storage is wiped when released.
using SecretBytesBase = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
class SecretBytes : public SecretBytesBase {
  public:
    using SecretBytesBase::SecretBytesBase;
    SecretBytes() = default;
    explicit SecretBytes(ByteView bytes) : SecretBytesBase(bytes.begin(), bytes.end()) {}
    ByteView view() const noexcept { return {data(), size()}; }
    operator ByteView() const noexcept { return view(); }
};

// A text for secret material (passphrases, revealed values); its storage is wiped when released.
// Short texts live inside the object (small-string buffer): the destructor wipes that too.
using SecretStringBase = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
class SecretString : public SecretStringBase {
  public:
    using SecretStringBase::SecretStringBase;
    SecretString() = default;
    explicit SecretString(std::string_view text) : SecretStringBase(text.begin(), text.end()) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&&) noexcept = default;
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&&) noexcept = default;
    ~SecretString() { secure_wipe(data(), capacity()); }
    std::string_view view() const noexcept { return {data(), size()}; }
    operator std::string_view() const noexcept { return view(); }
    ByteView bytes() const noexcept { return as_bytes(view()); }
};

// Deletes (so wipes) a SecretString a C library held by an opaque pointer: a GLib destroy notification.
inline void delete_secret_string(void* text) noexcept { delete static_cast<SecretString*>(text); }

// Exactly 32 bytes of symmetric key material. Move-only; wiped when destroyed. `clone` makes an
// explicit second owner where one is really needed.
class Key32 {
  public:
    static constexpr std::size_t size = 32;

    Key32() noexcept { bytes_.fill(0); }
    explicit Key32(const std::array<std::uint8_t, size>& bytes) noexcept : bytes_(bytes) {}
    // Copies the first 32 bytes of `bytes`; the caller guarantees at least 32.
    static Key32 from_span(ByteView bytes) noexcept;
    // 32 bytes from the operating system's random source.
    static Key32 random();

    Key32(const Key32&) = delete;
    Key32& operator=(const Key32&) = delete;
    Key32(Key32&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Key32& operator=(Key32&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~Key32() { wipe(); }

    Key32 clone() const noexcept { return Key32(bytes_); }
    // Constant-time equality over all 32 bytes.
    bool ct_eq(const Key32& other) const noexcept;

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    ByteView view() const noexcept { return {bytes_.data(), size}; }
    operator ByteView() const noexcept { return view(); }

  private:
    void wipe() noexcept { secure_wipe(bytes_.data(), bytes_.size()); }
    std::array<std::uint8_t, size> bytes_;
};

}  // namespace qf
