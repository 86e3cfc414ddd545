// SPDX-License-Identifier: Apache-2.0
// The suite helpers: acquisition judged by the delivered pointer, messages,
// the pixel-format table, and iteration at every depth with the float
// suite held exactly for the call.
#include "host/suite_helpers.h"

#include "host/effect_suites.h"
#include "tests/support/recording_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace dmap::test {
namespace {

using Mode = RecordingHost::AcquireMode;

// Shown when the caller passes a null message. The tests compare the whole text, so any change of
// wording in the helpers must be made here too.
constexpr const char* kOwnAcquireText = "Not able to acquire KZUT Suite.";
constexpr const char* kOwnReleaseText = "Not able to release KZUT Suite.";
// Set before each call so that a helper which assigns out.flags, instead of adding its bit, is
// noticed.
constexpr uint32_t kHostFlags = 0x40000001u;

// A host whose CommandOut already holds bits and text of its own.
struct HelperHost : RecordingHost {
    HelperHost() {
        out.flags = kHostFlags;
        std::strcpy(out.message, "earlier text");
    }
    // Compares the flags for equality rather than testing one bit, so a lost or an extra flag
    // fails as well.
    bool MessageShown(const std::string& text) const {
        return out.flags == (kHostFlags | OutFlag_ShowMessage) &&
               text == out.message;
    }
    // Flags and text are both checked, since a helper could change one and leave the other alone.
    bool NothingShown() const {
        return out.flags == kHostFlags &&
               std::string(out.message) == "earlier text";
    }
};

// ---------------------------------------------------------- acquisition

struct AcquireCase {
    const char* label;
    Mode mode;
    bool host_fails;     // acquire_suite returns an error, delivers nothing
    bool without_table;  // CommandIn.suites is null
    bool succeeds;
};

class AcquireSuite : public ::testing::TestWithParam<AcquireCase> {};

// Each case runs with no message and with the caller's own. What counts is whether a pointer
// arrived: ErrorButDelivered returns Err_None and shows nothing, while SuccessButNull returns
// Err_BadCallbackParam although the host reported success.
TEST_P(AcquireSuite, SuccessIsJudgedByThePointerAlone) {
    const AcquireCase& c = GetParam();
    // The cast gives both list elements the type const char*; a bare nullptr would leave the list
    // without a common type.
    for (const char* message :
         {static_cast<const char*>(nullptr), "Couldn't get it: 100% %ld %s"}) {
        SCOPED_TRACE(message == nullptr ? "own text" : "caller's text");
        HelperHost host;
        host.SetAcquireMode(COLOR16_SUITE_NAME, c.mode, 7);
        if (c.host_fails) host.FailCall("acquire_suite:PF Color16 Suite", 7);
        if (c.without_table) host.in.suites = nullptr;
        const void* suite = &host;  // must be overwritten in every case

        const ErrorCode err =
            KZUT_AcquireSuite(&host.in, &host.out, COLOR16_SUITE_NAME,
                              COLOR16_SUITE_VERSION, message, &suite);

        if (c.succeeds) {
            EXPECT_EQ(err, Err_None);
            EXPECT_EQ(suite, host.OfferedSuite("PF Color16 Suite#1"));
            EXPECT_TRUE(host.NothingShown());
        } else {
            EXPECT_EQ(err, Err_BadCallbackParam);
            EXPECT_EQ(suite, nullptr);
            // The text is printed verbatim, never read as a format.
            EXPECT_TRUE(host.MessageShown(message ? message : kOwnAcquireText))
                << host.out.message;
        }
        // One attempt and no retry; without a suite table there is nothing to call.
        EXPECT_EQ(host.Count("acquire_suite:PF Color16 Suite"),
                  c.without_table ? 0 : 1);
        // The helper does not give the suite back itself, even when the host delivered it along
        // with an error. A successful caller holds it until KZUT_ReleaseSuite.
        EXPECT_EQ(host.Count("release_suite:PF Color16 Suite"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AcquireSuite,
    ::testing::Values(
        AcquireCase{"Delivered", Mode::Normal, false, false, true},
        AcquireCase{"ErrorButDelivered", Mode::ErrorWithSuite, false, false,
                    true},
        AcquireCase{"SuccessButNull", Mode::SuccessWithoutSuite, false, false,
                    false},
        AcquireCase{"Refused", Mode::Normal, true, false, false},
        AcquireCase{"NoSuiteTable", Mode::Normal, false, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The host offers this suite as version 1, as the "#1" above shows. Asking for 2 under the right
// name must end like any other failed acquisition.
TEST(AcquireSuite, AnUnknownVersionIsNotDelivered) {
    HelperHost host;
    const void* suite = nullptr;
    EXPECT_EQ(KZUT_AcquireSuite(&host.in, &host.out, COLOR16_SUITE_NAME, 2,
                                nullptr, &suite),
              Err_BadCallbackParam);
    EXPECT_EQ(suite, nullptr);
    EXPECT_TRUE(host.MessageShown(kOwnAcquireText));
}

// -------------------------------------------------------------- release

TEST(ReleaseSuite, TheHostsResultIsIgnored) {
    HelperHost host;
    // The host answers 9, yet the helper returns Err_None and leaves the caller's message unused.
    host.FailCall("release_suite:PF Color16 Suite", 9);
    EXPECT_EQ(KZUT_ReleaseSuite(&host.in, &host.out, COLOR16_SUITE_NAME,
                                COLOR16_SUITE_VERSION, "not shown"),
              Err_None);
    // The count shows that the request did reach the host although its answer was dropped.
    EXPECT_EQ(host.released[COLOR16_SUITE_NAME], 1);
    EXPECT_TRUE(host.NothingShown());
}

// With no table the host cannot be asked, and unlike a failing host this is reported: an error
// code plus the caller's text, or the helper's own when that is null.
TEST(ReleaseSuite, WithoutASuiteTableShowsTheMessage) {
    for (const char* message :
         {static_cast<const char*>(nullptr), "Couldn't release it."}) {
        HelperHost host;
        host.in.suites = nullptr;
        EXPECT_EQ(KZUT_ReleaseSuite(&host.in, &host.out, COLOR16_SUITE_NAME,
                                    COLOR16_SUITE_VERSION, message),
                  Err_BadCallbackParam);
        EXPECT_TRUE(host.MessageShown(message ? message : kOwnReleaseText));
        EXPECT_EQ(host.Count("release_suite:PF Color16 Suite"), 0);
    }
}

// ---------------------------------------------------------------- depth

struct FormatCase {
    uint32_t format;
    int32_t depth;  // 0: not in the table
};

class WorldDepth : public ::testing::TestWithParam<FormatCase> {};

// The world is made with depth 8 and then given another format, so the answer has to come from the
// format the host reports. For an unknown format the output keeps its -1.
TEST_P(WorldDepth, FollowsThePixelFormatTable) {
    HelperHost host;
    PixelWorld* world = host.NewWorld(8, 2, 2);
    host.SetFormat(world, GetParam().format);
    int32_t depth = -1;
    const ErrorCode err =
        KZUT_GetEffectWorldRGBDepth(&host.in, &host.out, world, &depth);
    if (GetParam().depth != 0) {
        EXPECT_EQ(err, Err_None);
        EXPECT_EQ(depth, GetParam().depth);
        EXPECT_TRUE(host.NothingShown());
    } else {
        EXPECT_EQ(err, Err_BadCallbackParam);
        EXPECT_EQ(depth, -1);
        EXPECT_TRUE(host.MessageShown(
            "Unexpected pixel format in KZUT_GetEffectWorldRGBDepth()"));
    }
    // Holds for unknown formats too: the suite is taken once and given back before the error is
    // returned.
    EXPECT_EQ(host.acquired[WORLD_SUITE_NAME], 1);
    EXPECT_TRUE(host.SuitesBalanced());
}

// Codes are compared whole: byte-swapped or near codes are not in the table.
INSTANTIATE_TEST_SUITE_P(
    Formats, WorldDepth,
    ::testing::Values(FormatCase{0x62677261u, 8}, FormatCase{0x36316561u, 16},
                      FormatCase{0x61444340u, 16}, FormatCase{0x32336561u, 32},
                      FormatCase{0x41444340u, 32}, FormatCase{0u, 0},
                      FormatCase{0x61726762u, 0}, FormatCase{0x62677262u, 0},
                      FormatCase{0xFFFFFFFFu, 0}),
    [](const auto& info) {
        // "Format", eight hex digits and the closing null take 15 of the 16 bytes. The code is
        // used as the name because several formats share a depth and test names must be unique.
        char name[16];
        std::snprintf(name, sizeof name, "Format%08X", info.param.format);
        return std::string(name);
    });

// The host's 7 comes back as it is and no message is written, unlike an unknown format, which has
// its own text and Err_BadCallbackParam.
TEST(WorldDepth, AFailedQueryIsReturnedAndTheSuiteStillReleased) {
    HelperHost host;
    PixelWorld* world = host.NewWorld(16, 2, 2);
    host.FailCall("query_pixel_format", 7);
    int32_t depth = -1;
    EXPECT_EQ(KZUT_GetEffectWorldRGBDepth(&host.in, &host.out, world, &depth),
              7);
    EXPECT_EQ(depth, -1);
    EXPECT_EQ(host.released[WORLD_SUITE_NAME], 1);
    EXPECT_TRUE(host.SuitesBalanced());
    EXPECT_TRUE(host.NothingShown());
}

// A failed acquisition is not passed through: the host's 3 becomes Err_BadCallbackParam. Nothing
// was acquired, so there must be neither a query nor a release.
TEST(WorldDepth, AMissingWorldSuiteShowsTheOwnText) {
    HelperHost host;
    PixelWorld* world = host.NewWorld(16, 2, 2);
    host.FailCall("acquire_suite:PF World Suite", 3);
    int32_t depth = -1;
    EXPECT_EQ(KZUT_GetEffectWorldRGBDepth(&host.in, &host.out, world, &depth),
              Err_BadCallbackParam);
    EXPECT_EQ(depth, -1);
    EXPECT_EQ(host.Count("query_pixel_format"), 0);
    EXPECT_EQ(host.Count("release_suite:PF World Suite"), 0);
    EXPECT_TRUE(host.MessageShown(kOwnAcquireText));
}

// ------------------------------------------------------------ iteration

ErrorCode NoPixel(void*, int32_t, int32_t, void*, void*) { return Err_None; }

using IterateHelper = ErrorCode (*)(CommandIn*, int32_t, int32_t, PixelWorld*,
                                    const Rect*, void*, PixelFunction,
                                    PixelWorld*);

struct IterateCase {
    const char* label;
    IterateHelper helper;
    // The name under which the recording host logs the call and by which FailCall picks it.
    const char* host_call;
    int32_t depth;
};

class Iterate : public ::testing::TestWithParam<IterateCase> {};

// Source, destination and the two progress numbers all differ, so swapped or dropped arguments
// show up. The float helper must pass the same test although it has to fetch its suite first.
TEST_P(Iterate, PassesEveryArgumentOnUnchanged) {
    const IterateCase& c = GetParam();
    // Spans 2 × 2 pixels, against 12 in the whole 4 × 3 world.
    const Rect area{1, 0, 3, 2};
    for (const Rect* a : {static_cast<const Rect*>(nullptr), &area}) {
        HelperHost host;
        PixelWorld* src = host.NewWorld(c.depth, 4, 3);
        PixelWorld* dst = host.NewWorld(c.depth, 4, 3);
        int refcon = 0;
        EXPECT_EQ(c.helper(&host.in, -5, 77, src, a, &refcon, NoPixel, dst),
                  Err_None);
        // ASSERT, because the next line reads the first element.
        ASSERT_EQ(host.iterations.size(), 1u);
        const RecordingHost::IterateCall& call = host.iterations[0];
        EXPECT_EQ(call.name, c.host_call);
        EXPECT_EQ(call.in, &host.in);
        EXPECT_EQ(call.progress_from, -5);
        EXPECT_EQ(call.progress_to, 77);
        EXPECT_EQ(call.src, src);
        // Compares pointers: a null area must reach the host as null, not as a rectangle covering
        // the world.
        EXPECT_EQ(call.area, a);
        EXPECT_EQ(call.refcon, &refcon);
        EXPECT_EQ(call.fn, &NoPixel);
        EXPECT_EQ(call.dst, dst);
        EXPECT_EQ(host.pixels_done, a == nullptr ? 12 : 4);
        EXPECT_TRUE(host.SuitesBalanced());
        EXPECT_TRUE(host.NothingShown());
    }
}

// The value is negative and unusual so that a helper translating or replacing codes would be
// caught. The suites must balance after the failure as well.
TEST_P(Iterate, ReturnsTheHostsCodeUnchanged) {
    const IterateCase& c = GetParam();
    HelperHost host;
    PixelWorld* dst = host.NewWorld(c.depth, 2, 2);
    host.FailCall(c.host_call, -77);
    EXPECT_EQ(c.helper(&host.in, 0, 2, dst, nullptr, nullptr, NoPixel, dst),
              -77);
    EXPECT_TRUE(host.SuitesBalanced());
    EXPECT_TRUE(host.NothingShown());
}

INSTANTIATE_TEST_SUITE_P(
    Depths, Iterate,
    ::testing::Values(
        IterateCase{"Eight", KZUT_Iterate8, "for_each_pixel8", 8},
        IterateCase{"Sixteen", KZUT_Iterate16, "for_each_pixel16", 16},
        IterateCase{"Float", KZUT_IterateFloat, "for_each_pixel_float", 32}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IterateFloat, HoldsTheSuiteExactlyForTheCall) {
    for (const ErrorCode host_code : {ErrorCode{Err_None}, ErrorCode{7}}) {
        HelperHost host;
        PixelWorld* dst = host.NewWorld(32, 2, 2);
        if (host_code != Err_None)
            host.FailCall("for_each_pixel_float", host_code);
        // Stays -1 if the hook never runs, which the check for 1 would then reveal.
        int held_while_iterating = -1;
        host.on_iterate = [&](void*) {
            // Acquisitions minus releases gives the number held at this moment, in the middle of
            // the iteration.
            held_while_iterating = host.acquired[ITERATE_FLOAT_SUITE_NAME] -
                                   host.released[ITERATE_FLOAT_SUITE_NAME];
        };
        EXPECT_EQ(KZUT_IterateFloat(&host.in, 0, 2, dst, nullptr, nullptr,
                                    NoPixel, dst),
                  host_code);
        // A call told to fail need not reach the hook, so the count is checked for the successful
        // run alone.
        if (host_code == Err_None) {
            EXPECT_EQ(held_while_iterating, 1);
        }
        // Comparing the whole log fixes the order, the version and the count together: one
        // acquire, then one release, whether or not the iteration succeeded.
        EXPECT_EQ(host.suite_log, (std::vector<std::string>{
                                      "acquire PF iterateFloat Suite#2",
                                      "release PF iterateFloat Suite#2"}));
        EXPECT_TRUE(host.SuitesBalanced());
    }
}

struct MissingCase {
    const char* label;
    Mode mode;
    bool host_fails;
    bool without_table;
    int released;  // releases of the suite afterwards
};

// Runs KZUT_IterateFloat, which is stricter than KZUT_AcquireSuite: the ErrorWithSuite mode counts
// as success there but as a missing suite here. A null pointer after a reported success is missing
// too, so both the error and the pointer have to be looked at.
class IterateFloatMissing : public ::testing::TestWithParam<MissingCase> {};

// Without the suite the result is 13 whatever the host said, nothing is
// iterated and no message is written. A suite delivered with an error is
// not released: the host's error says it was not acquired.
TEST_P(IterateFloatMissing, ReturnsMissingSuite) {
    const MissingCase& c = GetParam();
    HelperHost host;
    PixelWorld* dst = host.NewWorld(32, 2, 2);
    // 21 differs from Err_MissingSuite, so a host code passed straight through would fail the
    // test.
    host.SetAcquireMode(ITERATE_FLOAT_SUITE_NAME, c.mode, 21);
    if (c.host_fails) host.FailCall("acquire_suite:PF iterateFloat Suite", 21);
    if (c.without_table) host.in.suites = nullptr;
    EXPECT_EQ(
        KZUT_IterateFloat(&host.in, 0, 2, dst, nullptr, nullptr, NoPixel, dst),
        Err_MissingSuite);
    EXPECT_TRUE(host.iterations.empty());
    EXPECT_EQ(host.released[ITERATE_FLOAT_SUITE_NAME], c.released);
    EXPECT_TRUE(host.NothingShown());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IterateFloatMissing,
    ::testing::Values(
        MissingCase{"Refused", Mode::Normal, true, false, 0},
        MissingCase{"ErrorButDelivered", Mode::ErrorWithSuite, false, false, 0},
        MissingCase{"SuccessButNull", Mode::SuccessWithoutSuite, false, false,
                    0},
        MissingCase{"NoSuiteTable", Mode::Normal, false, true, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Has the signature of the float suite's entry so that it can fill the table below, and throws as
// soon as it is called.
ErrorCode ThrowingIterate(CommandIn*, int32_t, int32_t, PixelWorld*,
                          const Rect*, void*, PixelFunction, PixelWorld*) {
    throw std::bad_alloc();
}

// The exception must not leave the helper. It becomes Err_OutOfMemory, and the equal counts at the
// end show that the suite was released on the way out.
TEST(IterateFloat, AnAllocationFailureBecomesOutOfMemoryAfterTheRelease) {
    HelperHost host;
    // Static storage keeps the table alive for as long as the host, which is declared earlier and
    // so destroyed after the other locals.
    static constexpr IterateFloatSuite2 kThrowing = {ThrowingIterate};
    host.OfferSuite(ITERATE_FLOAT_SUITE_NAME, ITERATE_FLOAT_SUITE_VERSION,
                    &kThrowing);
    PixelWorld* dst = host.NewWorld(32, 2, 2);
    EXPECT_EQ(
        KZUT_IterateFloat(&host.in, 0, 2, dst, nullptr, nullptr, NoPixel, dst),
        Err_OutOfMemory);
    EXPECT_EQ(host.acquired[ITERATE_FLOAT_SUITE_NAME], 1);
    EXPECT_EQ(host.released[ITERATE_FLOAT_SUITE_NAME], 1);
}

// Here the acquisition succeeds and only the function pointer inside is null. It has to be tested
// before the call, and since the suite really was acquired it must be released, unlike in the
// cases above, which expect no release.
TEST(IterateFloat, ASuiteWithoutItsFunctionIsMissingAndReleased) {
    HelperHost host;
    static constexpr IterateFloatSuite2 kEmpty = {nullptr};
    host.OfferSuite(ITERATE_FLOAT_SUITE_NAME, ITERATE_FLOAT_SUITE_VERSION,
                    &kEmpty);
    PixelWorld* dst = host.NewWorld(32, 2, 2);
    EXPECT_EQ(
        KZUT_IterateFloat(&host.in, 0, 2, dst, nullptr, nullptr, NoPixel, dst),
        Err_MissingSuite);
    EXPECT_TRUE(host.SuitesBalanced());
    EXPECT_EQ(host.released[ITERATE_FLOAT_SUITE_NAME], 1);
}

// ---------------------------------------------------------------- guard

TEST(SuiteReleaseGuard, ReleasesOnceUnderItsNameAndVersion) {
    RecordingHost host;
    // Only its address matters, as a non-null suite pointer; the guard releases by name and
    // version.
    int table = 0;
    {
        SuiteReleaseGuard guard(&table, &host.suite_table, "Some Suite", 3);
        // Release() clears the pointer, so the destructor at the end of the block finds nothing
        // left to do.
        guard.Release();
        EXPECT_EQ(guard.suite, nullptr);
    }
    { SuiteReleaseGuard guard(&table, &host.suite_table, "Some Suite", 3); }
    { SuiteReleaseGuard guard(nullptr, &host.suite_table, "Some Suite", 3); }
    // Three guards leave two entries: the first releases early and not again, the second releases
    // in its destructor, and the one holding null never calls the host.
    EXPECT_EQ(host.suite_log,
              (std::vector<std::string>{"release Some Suite#3",
                                        "release Some Suite#3"}));
}

}  // namespace
}  // namespace dmap::test
