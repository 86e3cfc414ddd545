// SPDX-License-Identifier: Apache-2.0
// The built frei0r plug-in loaded as a host loads it: what it describes,
// its parameters, a frame through its C functions, and the calls a careless
// host can make.
#include "frei0r/mixer.h"
#include "frei0r/plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

namespace dmap::frei0r {
namespace {

// The plug-in's functions, found by name as a host finds them. The plug-in
// stays loaded for the whole run, as hosts keep theirs.
struct Api {
    // Each pointer takes its type from the declaration in frei0r.h, so the signatures here follow
    // the header. decltype does not evaluate its operand, so the test needs no link to the
    // plug-in's functions.
    decltype(&f0r_init) init;
    decltype(&f0r_deinit) deinit;
    decltype(&f0r_get_plugin_info) plugin_info;
    decltype(&f0r_get_param_info) param_info;
    decltype(&f0r_construct) construct;
    decltype(&f0r_destruct) destruct;
    decltype(&f0r_set_param_value) set;
    decltype(&f0r_get_param_value) get;
    decltype(&f0r_update) update;
    decltype(&f0r_update2) update2;
};

// Returns the address through f because a function that uses ASSERT_NE must return void.
template <class F>
void Find(void* library, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(library, name));
    ASSERT_NE(f, nullptr) << name;
}

// The plug-in is loaded and started once for the whole suite, and the tests share it through the
// static api_. A test that ends the plug-in has to start it again.
class Frei0rExports : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW resolves the plug-in's undefined functions at load, so a missing one fails here
        // and not in the middle of a test. RTLD_LOCAL keeps its names out of the lookup of
        // libraries loaded later.
        void* library = dlopen(DMAP_FREI0R_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        Find(library, "f0r_init", api_.init);
        Find(library, "f0r_deinit", api_.deinit);
        Find(library, "f0r_get_plugin_info", api_.plugin_info);
        Find(library, "f0r_get_param_info", api_.param_info);
        Find(library, "f0r_construct", api_.construct);
        Find(library, "f0r_destruct", api_.destruct);
        Find(library, "f0r_set_param_value", api_.set);
        Find(library, "f0r_get_param_value", api_.get);
        Find(library, "f0r_update", api_.update);
        Find(library, "f0r_update2", api_.update2);
        ASSERT_EQ(api_.init(), 1);
    }
    static void TearDownTestSuite() {
        // The pointer is still null when loading failed, as api_ starts zeroed and tear-down runs
        // all the same.
        if (api_.deinit != nullptr) api_.deinit();
    }
    static Api api_;
};

Api Frei0rExports::api_{};

TEST_F(Frei0rExports, DescribesAMixerOfTwoRgbaInputs) {
    f0r_plugin_info_t info{};
    api_.plugin_info(&info);
    EXPECT_STREQ(info.name, "Displacement Map");
    EXPECT_STRNE(info.author, "");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_MIXER2);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    EXPECT_EQ(info.major_version, 2);
    EXPECT_EQ(info.minor_version, 6);
    EXPECT_EQ(info.num_params, 7);
    EXPECT_NE(std::string(info.explanation).find("displacement map"),
              std::string::npos);
}

TEST_F(Frei0rExports, DescribesEachParameter) {
    // The position in this list is the parameter index, which the other tests use as bare numbers:
    // 1 is the horizontal maximum and 4 the map behavior.
    const std::pair<const char*, int> expected[] = {
        {"Use For Horizontal Displacement", F0R_PARAM_STRING},
        {"Max Horizontal Displacement", F0R_PARAM_DOUBLE},
        {"Use For Vertical Displacement", F0R_PARAM_STRING},
        {"Max Vertical Displacement", F0R_PARAM_DOUBLE},
        {"Displacement Map Behavior", F0R_PARAM_STRING},
        {"Edge Behavior", F0R_PARAM_BOOL},
        {"Expand Output", F0R_PARAM_BOOL},
    };
    for (int i = 0; i < 7; ++i) {
        f0r_param_info_t info{};
        api_.param_info(&info, i);
        EXPECT_STREQ(info.name, expected[i].first);
        EXPECT_EQ(info.type, expected[i].second);
        ASSERT_NE(info.explanation, nullptr);
        EXPECT_STRNE(info.explanation, "");
    }
}

TEST_F(Frei0rExports, AFrameEqualsTheInstancesOwn) {
    const unsigned width = 16, height = 8;
    std::vector<uint32_t> layer(width * height), map(width * height);
    for (size_t i = 0; i < layer.size(); ++i) {
        // Multiplying by a large odd number and keeping 32 bits makes neighbouring pixels differ
        // strongly, so a displaced pixel shows in the comparison.
        layer[i] = static_cast<uint32_t>(i * 2654435761u);
        map[i] = static_cast<uint32_t>(i * 2246822519u) ^ 0x9E3779B9u;
    }
    // Seven pixels on the host's scale, where 0 to 1 spans -32000 to 32000: 32007 / 64000 =
    // 0.500109375.
    const double max = (7.0 + 32000.0) / 64000.0;
    const char* tile = "tile-map";

    f0r_instance_t instance = api_.construct(width, height);
    ASSERT_NE(instance, nullptr);
    api_.set(instance, const_cast<double*>(&max), 1);
    // A string parameter is passed as the address of the char pointer, a double as the address of
    // the number.
    api_.set(instance, const_cast<char**>(&tile), 4);
    std::vector<uint32_t> out(layer.size());
    api_.update2(instance, 0.0, layer.data(), map.data(), nullptr, out.data());
    f0r_param_string read = nullptr;
    // The text is read and compared while the instance still exists.
    api_.get(instance, &read, 4);
    EXPECT_STREQ(read, "tile-map");
    api_.destruct(instance);

    // The same two values and frames go through a Mixer linked into the test, which gives the
    // frame that the C functions must match.
    Mixer mixer(Plugin::Load(DMAP_MODULE), width, height);
    mixer.SetParam(1, &max);
    mixer.SetParam(4, &tile);
    std::vector<uint32_t> expected(layer.size());
    mixer.Update(0.0, layer.data(), map.data(), expected.data());
    EXPECT_EQ(out, expected);
    // Without this, two sides that both merely copied the layer would pass.
    EXPECT_NE(out, layer);
}

TEST_F(Frei0rExports, AnInstanceOutlivesTheEndOfThePlugin) {
    // A host that ends the plug-in before its instances: they still render.
    f0r_instance_t instance = api_.construct(8, 8);
    ASSERT_NE(instance, nullptr);
    // From here to the init at the end the plug-in is ended, and the instance must render without
    // it.
    api_.deinit();
    // Red and green of middle grey, opaque: a map that moves nothing.
    std::vector<uint32_t> frame(64), out(64, 0u);
    for (uint32_t& pixel : frame) {
        auto* b = reinterpret_cast<unsigned char*>(&pixel);
        // Bytes run red, green, blue, alpha. The parameters are left at their defaults, which read
        // red and green, so the 7 in blue has no effect.
        b[0] = b[1] = 128, b[2] = 7, b[3] = 255;
    }
    api_.update2(instance, 0.0, frame.data(), frame.data(), nullptr,
                 out.data());
    EXPECT_EQ(out, frame);
    api_.destruct(instance);
    // Starts the plug-in again for the tests that follow and for the deinit in the suite's
    // tear-down.
    ASSERT_EQ(api_.init(), 1);
}

TEST_F(Frei0rExports, CarelessCallsChangeNothing) {
    // Null instances and records, and indices beyond the parameters.
    api_.plugin_info(nullptr);
    api_.param_info(nullptr, 0);
    // Recognisable contents, so that a write for an index out of range would show.
    f0r_param_info_t info{"kept", 42, "kept"};
    // The valid indices are 0 to 6, so 7 is the first beyond them.
    api_.param_info(&info, 7);
    api_.param_info(&info, -1);
    EXPECT_STREQ(info.name, "kept");
    EXPECT_EQ(info.type, 42);
    double value = 0.5;
    api_.set(nullptr, &value, 1);
    api_.get(nullptr, &value, 1);
    api_.update(nullptr, 0.0, nullptr, nullptr);
    api_.update2(nullptr, 0.0, nullptr, nullptr, nullptr, nullptr);
    api_.destruct(nullptr);

    // A host that calls a mixer as a filter has given it no map.
    f0r_instance_t instance = api_.construct(8, 8);
    ASSERT_NE(instance, nullptr);
    // The layer has colour and out starts with alpha 0, so neither a copied layer nor an untouched
    // output passes as opaque black.
    std::vector<uint32_t> layer(64, 0x80402010u), out(64, 0u);
    api_.update(instance, 0.0, layer.data(), out.data());
    for (uint32_t pixel : out) {
        const auto* b = reinterpret_cast<const unsigned char*>(&pixel);
        // The bytes are added as int, so the sum is zero only when all three are.
        ASSERT_EQ(b[0] + b[1] + b[2], 0);
        ASSERT_EQ(b[3], 255);
    }
    api_.destruct(instance);
}

}  // namespace
}  // namespace dmap::frei0r
