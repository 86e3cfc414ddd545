// Fakes of the host callbacks, logging into the live RecordingHost.
#include "tests/support/recording_host.h"

#include "entry/global_setup.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>

namespace dmap::test {
namespace {

RecordingHost* g_current = nullptr;

RecordingHost& H() { return RecordingHost::Current(); }

void ReplaceAll(std::string& text, const std::string& from,
                const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A stand-in for the host's table reference: distinct from the descriptor
// so a test sees which of the two reaches dispose_strings.
struct LoadedStrings {
    const StringTable* table;
};
LoadedStrings g_loaded;

ErrorCode FakeLoadStrings(const void** table, int32_t mode) {
    RecordingHost& h = H();
    h.loaded_table = static_cast<const StringTable*>(*table);
    h.load_mode = mode;
    const ErrorCode err = h.Record("load_strings");
    if (err != Err_None) return err;
    g_loaded.table = h.loaded_table;
    *table = &g_loaded;
    return Err_None;
}

const char* FakeGetString(const void* ref, int32_t index, int32_t, int32_t) {
    RecordingHost& h = H();
    h.Record("get_string");
    EXPECT_EQ(ref, &g_loaded) << "get_string without the loaded reference";
    const StringTable* table = g_loaded.table;
    if (table == nullptr || index < 0 ||
        static_cast<uint64_t>(index) + 1 >= table->count)
        return "";
    h.string_store.push_back(
        RecordingHost::ResolveDefault(table->entries[index].key));
    return h.string_store.back().c_str();
}

void FakeDisposeStrings(const void** ref) {
    RecordingHost& h = H();
    h.Record("dispose_strings");
    h.last_disposed = *ref;
}

Handle FakeNewHandle(uint64_t size) {
    RecordingHost& h = H();
    if (h.Record("new_handle") != Err_None) return nullptr;
    ++h.handles_alive;
    void** handle = new void*;
    *handle = ::operator new(size);
    std::memset(*handle, 0xA5, size);
    return handle;
}

void FakeDisposeHandle(Handle handle) {
    RecordingHost& h = H();
    h.Record("dispose_handle");
    --h.handles_alive;
    ::operator delete(*handle);
    delete handle;
}

// "%ld" takes an int32_t, "%s" inserts text verbatim, "%%" is a percent.
ErrorCode FakeFormatText(char* buffer, const char* format, ...) {
    H().Record("format_text");
    std::string text;
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p != '\0'; ++p) {
        if (std::strncmp(p, "%ld", 3) == 0) {
            text += std::to_string(va_arg(args, int32_t));
            p += 2;
        } else if (std::strncmp(p, "%s", 2) == 0) {
            text += va_arg(args, const char*);
            p += 1;
        } else if (std::strncmp(p, "%%", 2) == 0) {
            text += '%';
            p += 1;
        } else {
            text += *p;
        }
    }
    va_end(args);
    text.resize(std::min<size_t>(text.size(), COMMAND_MESSAGE_SIZE - 1));
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return Err_None;
}

void FakeCopyText(char* buffer, const char* text) {
    H().Record("copy_text");
    const size_t n = std::min<size_t>(std::strlen(text), COMMAND_MESSAGE_SIZE - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

ErrorCode FakeFetchParam(EffectRef ref, int32_t index, int32_t time,
                         int32_t step, uint32_t units, ParamRecord* param) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    h.fetches.push_back({index, time, step, units});
    const ErrorCode err = h.Record("fetch_param");
    if (err != Err_None) return err;
    auto it = h.values.find(index);
    if (it != h.values.end()) *param = it->second;
    return Err_None;
}

ErrorCode FakeReleaseParam(EffectRef ref, ParamRecord*) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    ++h.params_released;
    return h.Record("release_param");
}

ErrorCode FakeDeclareParam(EffectRef ref, int32_t index,
                           const ParamRecord* param) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    const ErrorCode err = h.Record("declare_param");
    if (err == Err_None) h.declared.push_back({index, *param});
    return err;
}

ErrorCode FakeAcquireSuite(const char* name, int32_t version,
                           const void** suite) {
    RecordingHost& h = H();
    const std::string key = std::string(name) + "#" + std::to_string(version);
    const ErrorCode err = h.Record(std::string("acquire_suite:") + name);
    if (err != Err_None) return err;
    // Offered suites, and any other name answered by an empty table the
    // plug-in must not call.
    *suite = h.OfferedSuite(key);
    if (*suite != nullptr) ++h.acquired[name];
    return Err_None;
}

ErrorCode FakeReleaseSuite(const char* name, int32_t) {
    RecordingHost& h = H();
    ++h.released[name];
    return h.Record(std::string("release_suite:") + name);
}

}  // namespace

RecordingHost::RecordingHost() {
    EXPECT_EQ(g_current, nullptr) << "one RecordingHost at a time";
    g_current = this;
    g_loaded.table = nullptr;

    utils.new_handle = FakeNewHandle;
    utils.dispose_handle = FakeDisposeHandle;
    utils.format_text = FakeFormatText;
    utils.copy_text = FakeCopyText;

    suite_table.acquire_suite = FakeAcquireSuite;
    suite_table.release_suite = FakeReleaseSuite;

    in.fetch_param = FakeFetchParam;
    in.release_param = FakeReleaseParam;
    in.declare_param = FakeDeclareParam;
    in.load_strings = FakeLoadStrings;
    in.get_string = FakeGetString;
    in.dispose_strings = FakeDisposeStrings;
    in.utils = &utils;
    in.effect_handle = Effect();
    in.frame_time = 100;
    in.frame_step = 4;
    in.time_units = 96;
    in.width = 100;
    in.height = 80;
    in.render_scale_x = {1, 1};
    in.render_scale_y = {1, 1};
    in.pixel_aspect = {1, 1};
    in.suites = &suite_table;
}

RecordingHost::~RecordingHost() {
    // A test that leaves the global block behind disposes of it here.
    if (in.global_handle != nullptr) {
        ::operator delete(*in.global_handle);
        delete in.global_handle;
    }
    g_current = nullptr;
}

RecordingHost& RecordingHost::Current() { return *g_current; }

EffectRef RecordingHost::Effect() {
    static int token;
    return reinterpret_cast<EffectRef>(&token);
}

int RecordingHost::Count(const std::string& name) const {
    auto it = call_counts_.find(name);
    return it == call_counts_.end() ? 0 : it->second;
}

void RecordingHost::FailCall(const std::string& name, ErrorCode code,
                             int occurrence) {
    failures_[name] = {occurrence, code};
}

ErrorCode RecordingHost::Record(const std::string& name) {
    calls.push_back(name);
    const int n = ++call_counts_[name];
    auto it = failures_.find(name);
    if (it == failures_.end()) return Err_None;
    const auto [occurrence, code] = it->second;
    return occurrence == 0 || occurrence == n ? code : Err_None;
}

std::string RecordingHost::ResolveDefault(const char* key) {
    const char* eq = std::strchr(key, '=');
    std::string text = eq ? eq + 1 : key;
    ReplaceAll(text, "#{cr}", "\n");
    ReplaceAll(text, "#{rsquo}", "\xE2\x80\x99");
    return text;
}

void RecordingHost::RunGlobalSetup() {
    ASSERT_EQ(GlobalSetup(&in, &out), Err_None);
    calls.clear();
    call_counts_.clear();
}

void RecordingHost::SetValue(int32_t index, int32_t value) {
    ParamRecord record;
    std::memset(&record, 0, sizeof record);
    record.u.slider.value = value;
    values[index] = record;
}

void RecordingHost::OfferSuite(const std::string& name, int32_t version,
                               const void* table) {
    offered_[name + "#" + std::to_string(version)] = table;
}

const void* RecordingHost::OfferedSuite(const std::string& key) const {
    auto it = offered_.find(key);
    return it == offered_.end() ? nullptr : it->second;
}

bool RecordingHost::SuitesBalanced() const {
    for (const auto& [name, n] : acquired) {
        auto it = released.find(name);
        if (n != (it == released.end() ? 0 : it->second)) return false;
    }
    return true;
}

}  // namespace dmap::test
