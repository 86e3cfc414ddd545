// SPDX-License-Identifier: Apache-2.0
// Registration of the one effect through the host's callback.
#include "host/effect_api.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

// The tests call the module's registration function directly, with callbacks that stand in for the
// host. Record keeps what it is given in the Registrar that travels through host_ref, and
// Exhausted throws to test the boundary.
extern "C" ErrorCode PluginDataEntryFunction(void* host_ref,
                                             RegisterEffectFunction reg);

namespace {

// The texts are copied into strings, so they can be compared after the callback has returned.
struct Registration {
    void* host_ref;
    std::string effect_name, match_name, category, entry_point;
    uint32_t kind;
    int32_t major, minor, reserved;
};

// answer is what Record returns to the module; a test sets it before registering.
struct Registrar {
    std::vector<Registration> calls;
    ErrorCode answer = Err_None;
};

// host_ref must point to a Registrar, as the cast is unchecked.
ErrorCode Record(void* host_ref, const char* effect_name,
                 const char* match_name, const char* category,
                 const char* entry_point, uint32_t kind, int32_t major,
                 int32_t minor, int32_t reserved) {
    auto* registrar = static_cast<Registrar*>(host_ref);
    registrar->calls.push_back({host_ref, effect_name, match_name, category,
                                entry_point, kind, major, minor, reserved});
    return registrar->answer;
}

TEST(Registration, OffersTheOneEffectWithItsNineArguments) {
    Registrar registrar;
    EXPECT_EQ(PluginDataEntryFunction(&registrar, Record), Err_None);
    ASSERT_EQ(registrar.calls.size(), 1u);
    const Registration& r = registrar.calls[0];
    EXPECT_EQ(r.host_ref, &registrar);
    EXPECT_EQ(r.effect_name,
              "$$$/KZ/Effect/Name/DisplacementMap=Displacement Map");
    EXPECT_EQ(r.match_name, "QLMN Displacement Map");
    EXPECT_EQ(r.category,
              "$$$/Luminaxis/FiltersAndEffects/Category/Distort=Distort");
    EXPECT_EQ(r.entry_point, "EffectMainExtra");
    EXPECT_EQ(r.kind, 0x65464b54u);
    EXPECT_EQ(r.major, 13);
    EXPECT_EQ(r.minor, 27);
    EXPECT_EQ(r.reserved, 1);
}

TEST(Registration, AFailingCallbackCodeIsPassedBack) {
    Registrar registrar;
    // Any code other than Err_None would do; the module has to return it unchanged.
    registrar.answer = 13;
    EXPECT_EQ(PluginDataEntryFunction(&registrar, Record), 13);
    EXPECT_EQ(registrar.calls.size(), 1u);
}

ErrorCode Exhausted(void*, const char*, const char*, const char*, const char*,
                    uint32_t, int32_t, int32_t, int32_t) {
    throw std::bad_alloc();
}

TEST(Registration, MemoryExhaustionBecomesOutOfMemory) {
    // A null host_ref is fine here because Exhausted throws without reading its arguments.
    EXPECT_EQ(PluginDataEntryFunction(nullptr, Exhausted), Err_OutOfMemory);
}

}  // namespace
