// SPDX-License-Identifier: Apache-2.0
// Text services: the localization of string tables, format_text and
// copy_text into the module's message buffers, and relocatable handles.
#include "minihost/detail.h"
#include "minihost/host.h"
#include "minihost/services.h"

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace minihost {

// ------------------------------------------------------------- localization

std::string ResolveLocalizedKey(const std::string& key) {
    const std::size_t eq = key.find('=');
    const std::string text = eq == std::string::npos ? key : key.substr(eq + 1);
    static const std::string kBreak = "#{cr}";
    static const std::string kRsquo = "#{rsquo}";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kBreak.size(), kBreak) == 0) {
            out += '\n';
            i += kBreak.size();
        } else if (text.compare(i, kRsquo.size(), kRsquo) == 0) {
            out += "\xE2\x80\x99";  // U+2019 in UTF-8
            i += kRsquo.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

namespace {

// A loaded table: the resolved text of every entry before the terminator.
struct LoadedStrings {
    std::vector<std::string> texts;
};

// A table reference is valid from load_strings to dispose_strings; the
// registry tells a reference from any other pointer (dispose_strings may
// receive the descriptor itself after a failed load).
struct StringRegistry {
    std::mutex mutex;
    std::unordered_set<const LoadedStrings*> live;
};

StringRegistry& Registry() {
    static StringRegistry* registry = new StringRegistry();
    return *registry;
}

// A table larger than this is taken for a missing terminator.
constexpr uint64_t kMaxEntries = 1u << 16;

}  // namespace

ErrorCode LoadStrings(const void** table, int32_t mode) {
    if (table == nullptr || *table == nullptr ||
        mode != STRINGS_LOAD_STATIC_TABLE) {
        return Err_BadCallbackParam;
    }
    try {
        const auto* descriptor = static_cast<const StringTable*>(*table);
        if (descriptor->entries == nullptr || descriptor->count == 0 ||
            descriptor->count > kMaxEntries) {
            return Err_BadCallbackParam;
        }
        auto loaded = std::make_unique<LoadedStrings>();
        for (uint64_t i = 0; i < descriptor->count; ++i) {
            const char* key = descriptor->entries[i].key;
            if (key == nullptr) break;
            loaded->texts.push_back(ResolveLocalizedKey(key));
        }
        StringRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.live.insert(loaded.get());
        *table = loaded.release();
        return Err_None;
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    }
}

const char* GetString(const void* table, int32_t index, int32_t, int32_t) {
    StringRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto* loaded = static_cast<const LoadedStrings*>(table);
    if (registry.live.count(loaded) == 0 || index < 0 ||
        static_cast<std::size_t>(index) >= loaded->texts.size()) {
        return "";
    }
    return loaded->texts[static_cast<std::size_t>(index)].c_str();
}

void DisposeStrings(const void** table) {
    if (table == nullptr) return;
    const auto* loaded = static_cast<const LoadedStrings*>(*table);
    {
        StringRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (registry.live.erase(loaded) == 0) return;
    }
    delete loaded;
    *table = nullptr;
}

namespace detail {

int64_t LiveStringTables() {
    StringRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return static_cast<int64_t>(registry.live.size());
}

}  // namespace detail

// ------------------------------------------------------------------ handles

namespace {

// The handle is the address of the block pointer, the first member.
struct HandleBlock {
    void* block;
    uint64_t size;
};

std::atomic<int64_t> g_live_handles{0};

}  // namespace

Handle NewHandle(uint64_t size) {
    if (size > (uint64_t{1} << 40)) return nullptr;
    auto* h = new (std::nothrow) HandleBlock{nullptr, size};
    if (h == nullptr) return nullptr;
    h->block = std::calloc(size > 0 ? size : 1, 1);
    if (h->block == nullptr) {
        delete h;
        return nullptr;
    }
    g_live_handles.fetch_add(1, std::memory_order_relaxed);
    return &h->block;
}

void DisposeHandle(Handle handle) {
    if (handle == nullptr) return;
    auto* h = reinterpret_cast<HandleBlock*>(handle);
    std::free(h->block);
    delete h;
    g_live_handles.fetch_sub(1, std::memory_order_relaxed);
}

namespace detail {

int64_t LiveHandles() { return g_live_handles.load(); }

}  // namespace detail

// --------------------------------------------------------- message texts

namespace {

// Appends to a message buffer that holds at most COMMAND_MESSAGE_SIZE - 1
// characters before its NUL. A cut never splits a UTF-8 sequence: the
// first byte left out is never a continuation byte.
class MessageWriter {
public:
    explicit MessageWriter(char* buffer) : buffer_(buffer) {}

    void Append(const char* text, std::size_t length) {
        const std::size_t room = kCapacity - length_;
        std::size_t n = length < room ? length : room;
        if (n < length) {
            while (n > 0 &&
                   (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
                --n;
            }
            full_ = true;
        }
        std::memcpy(buffer_ + length_, text, n);
        length_ += n;
    }
    void Append(char c) {
        if (length_ < kCapacity) {
            buffer_[length_++] = c;
        } else {
            full_ = true;
        }
    }
    bool full() const { return full_; }
    void Finish() { buffer_[length_] = '\0'; }

private:
    static constexpr std::size_t kCapacity = COMMAND_MESSAGE_SIZE - 1;
    char* buffer_;
    std::size_t length_ = 0;
    bool full_ = false;
};

}  // namespace

// Only the format is read for fields; an inserted text is copied as it
// stands, so a "%ld" or "%s" inside it consumes no argument.
ErrorCode FormatText(char* buffer, const char* format, ...) {
    if (buffer == nullptr || format == nullptr) return Err_BadCallbackParam;
    MessageWriter out(buffer);
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p != '\0' && !out.full();) {
        if (p[0] == '%' && p[1] == '%') {
            out.Append('%');
            p += 2;
        } else if (p[0] == '%' && p[1] == 'l' && p[2] == 'd') {
            const int32_t value = va_arg(args, int32_t);
            char digits[16];
            const auto end =
                std::to_chars(digits, digits + sizeof(digits), value);
            out.Append(digits, static_cast<std::size_t>(end.ptr - digits));
            p += 3;
        } else if (p[0] == '%' && p[1] == 's') {
            const char* text = va_arg(args, const char*);
            if (text != nullptr) out.Append(text, std::strlen(text));
            p += 2;
        } else {
            out.Append(*p);
            ++p;
        }
    }
    va_end(args);
    out.Finish();
    return Err_None;
}

void CopyText(char* buffer, const char* text) {
    if (buffer == nullptr) return;
    MessageWriter out(buffer);
    if (text != nullptr) {
        // strnlen: the text need not be terminated within the buffer's reach.
        out.Append(text, strnlen(text, COMMAND_MESSAGE_SIZE));
    }
    out.Finish();
}

}  // namespace minihost
