// A recording test host: fills CommandIn, CommandOut, HostUtils and the suite
// table with fakes that log every call and can be told to fail.
#pragma once

#include "host/effect_api.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace dmap::test {

// The host callbacks carry no pointer back to their host, so the fakes reach
// the one live RecordingHost through a process-wide pointer: one host at a
// time, on the test's thread.
class RecordingHost {
public:
    RecordingHost();
    ~RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    static RecordingHost& Current();

    // The records handed to the plug-in. The effect reference is a fixed,
    // recognisable non-null value.
    CommandIn in{};
    CommandOut out{};
    HostUtils utils{};
    SuiteTable suite_table{};
    static EffectRef Effect();

    // ---- call log and failures
    // Names of the callbacks in call order ("load_strings", "fetch_param",
    // "acquire_suite:PF World Suite", ...).
    std::vector<std::string> calls;
    int Count(const std::string& name) const;
    // Makes the occurrence-th call (counted from 1) of name return code;
    // occurrence 0 makes every call of it fail. A failing new_handle returns
    // null, a failing acquire_suite delivers no suite.
    void FailCall(const std::string& name, ErrorCode code, int occurrence = 1);
    // The code the current call of name should return (Err_None normally).
    // Counts the call in the log.
    ErrorCode Record(const std::string& name);

    // ---- strings
    // Texts are the default after the key's '=', "#{cr}" turned into "\n"
    // and "#{rsquo}" into U+2019 in UTF-8.
    static std::string ResolveDefault(const char* key);
    const StringTable* loaded_table = nullptr;  // what load_strings received
    int32_t load_mode = 0;
    const void* last_disposed = nullptr;  // what dispose_strings received
    std::deque<std::string> string_store;  // keeps get_string texts alive

    // ---- handles
    int handles_alive = 0;
    // Makes GlobalSetup's global block through the plug-in itself.
    void RunGlobalSetup();

    // ---- parameters
    struct Declared {
        int32_t index;
        ParamRecord record;
    };
    std::vector<Declared> declared;
    struct Fetch {
        int32_t index, time, step;
        uint32_t units;
    };
    std::vector<Fetch> fetches;
    // The values fetch_param hands back, by parameter index.
    std::map<int32_t, ParamRecord> values;
    void SetValue(int32_t index, int32_t value);
    int params_released = 0;

    // ---- suites
    // Tables that acquire_suite hands out, by name and version.
    void OfferSuite(const std::string& name, int32_t version, const void* table);
    // The table offered under "name#version", or null.
    const void* OfferedSuite(const std::string& key) const;
    std::map<std::string, int> acquired;  // successful acquisitions by name
    std::map<std::string, int> released;  // releases by name
    // Acquisitions not yet released, per suite name; all zero when balanced.
    bool SuitesBalanced() const;

private:
    std::map<std::string, std::pair<int, ErrorCode>> failures_;
    std::map<std::string, int> call_counts_;
    std::map<std::string, const void*> offered_;
};

}  // namespace dmap::test
