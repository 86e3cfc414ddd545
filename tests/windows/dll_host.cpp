// SPDX-License-Identifier: Apache-2.0
// A host of the module as a Windows DLL: loads it with LoadLibrary, finds
// the two entry points, and sends registration, global set-up, parameter
// set-up, About and global set-down through the plain C interface, with
// host callbacks of its own. Prints what it checked; exits 0 when every
// command answered as on Linux.
#include "host/effect_api.h"
#include "tests/support/host_text.h"

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Callbacks handed to the plug-in leave their traces in file-scope state or in a Registered
// record, and main compares those traces with expected values after each command, so a command is
// judged by its effects as well as its return code. A failed check is counted and the run goes on,
// except that a missing module or entry point ends it. One CommandIn and one CommandOut serve the
// whole sequence, whose order matters because later commands build on the global block from
// set-up.
int g_failures = 0;

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++g_failures;
}

struct Registered {
    std::string name, match_name, entry_point;
    // Counts calls, since a second registration would overwrite the strings and otherwise go
    // unnoticed.
    int count = 0;
};

ErrorCode Register(void* host_ref, const char* name, const char* match_name,
                   const char*, const char* entry_point, uint32_t, int32_t,
                   int32_t, int32_t) {
    auto* r = static_cast<Registered*>(host_ref);
    r->name = name;
    r->match_name = match_name;
    r->entry_point = entry_point;
    ++r->count;
    return Err_None;
}

const StringTable* g_table = nullptr;
std::vector<std::string> g_texts;
std::vector<std::string> g_declared;
int g_handles = 0;

// Takes the plug-in's StringTable through *table and replaces it with a pointer to g_texts.
// GetString ignores that pointer and reads g_texts directly.
ErrorCode LoadStrings(const void** table, int32_t mode) {
    if (mode != STRINGS_LOAD_STATIC_TABLE || table == nullptr) {
        return Err_BadCallbackParam;
    }
    g_table = static_cast<const StringTable*>(*table);
    g_texts.clear();
    // Leaves out the last entry: a count of 5 gives texts 0 to 3. Writing i + 1 on the left also
    // keeps a count of 0 from wrapping around, as count - 1 would.
    for (uint64_t i = 0; i + 1 < g_table->count; ++i) {
        const char* eq = std::strchr(g_table->entries[i].key, '=');
        std::string text;
        for (const char* c = eq ? eq + 1 : g_table->entries[i].key; *c != '\0';
             ++c) {
            if (std::strncmp(c, "#{cr}", 5) == 0) {
                text += '\n';
                // With the loop's own ++c this skips the five characters of "#{cr}".
                c += 4;
            } else {
                text += *c;
            }
        }
        g_texts.push_back(text);
    }
    *table = &g_texts;
    return Err_None;
}

// The returned pointer refers into g_texts and holds until the next LoadStrings clears it;
// DisposeStrings leaves the texts in place.
const char* GetString(const void*, int32_t index, int32_t, int32_t) {
    if (index < 0 || static_cast<size_t>(index) >= g_texts.size()) return "";
    return g_texts[static_cast<size_t>(index)].c_str();
}

void DisposeStrings(const void** table) {
    if (table != nullptr) *table = nullptr;
}

// A handle is a separately allocated pointer to a zeroed block. If either allocation fails, both
// are freed, which is harmless for the null one, and g_handles stays unchanged.
Handle NewHandle(uint64_t size) {
    void* block = std::calloc(1, static_cast<size_t>(size));
    auto* handle = static_cast<void**>(std::malloc(sizeof(void*)));
    if (block == nullptr || handle == nullptr) {
        std::free(block);
        std::free(handle);
        return nullptr;
    }
    *handle = block;
    ++g_handles;
    return handle;
}

void DisposeHandle(Handle handle) {
    if (handle == nullptr) return;
    // The block goes first, because its address is stored in the handle.
    std::free(*handle);
    std::free(handle);
    --g_handles;
}

ErrorCode FormatText(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    dmap::test::FormatHostText(buffer, format, args);
    va_end(args);
    return Err_None;
}

// strncpy pads short texts with zeros, so buffer needs room for COMMAND_MESSAGE_SIZE bytes
// whatever the length of text.
void CopyText(char* buffer, const char* text) {
    std::strncpy(buffer, text, COMMAND_MESSAGE_SIZE - 1);
    buffer[COMMAND_MESSAGE_SIZE - 1] = '\0';
}

ErrorCode DeclareParam(EffectRef, int32_t, const ParamRecord* param) {
    g_declared.push_back(param->name);
    return Err_None;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dll_host DisplacementMap.dll\n");
        return 2;
    }
    HMODULE module = LoadLibraryA(argv[1]);
    Check(module != nullptr, "LoadLibrary");
    if (module == nullptr) return 1;
    // The cast is unchecked, so this signature must match the exported function exactly.
    const auto entry = reinterpret_cast<ErrorCode (*)(
        int32_t, CommandIn*, CommandOut*, ParamRecord**, PixelWorld*, void*)>(
        reinterpret_cast<void*>(GetProcAddress(module, "EffectMainExtra")));
    const auto data_entry =
        reinterpret_cast<ErrorCode (*)(void*, RegisterEffectFunction)>(
            reinterpret_cast<void*>(
                GetProcAddress(module, "PluginDataEntryFunction")));
    Check(entry != nullptr && data_entry != nullptr,
          "GetProcAddress of both entry points");
    if (entry == nullptr || data_entry == nullptr) return 1;

    Registered registered;
    const ErrorCode registration = data_entry(&registered, Register);
    Check(registration == Err_None && registered.count == 1 &&
              registered.match_name == "QLMN Displacement Map" &&
              registered.entry_point == "EffectMainExtra",
          "registration: one effect, " + registered.match_name);

    HostUtils utils{};
    utils.new_handle = NewHandle;
    utils.dispose_handle = DisposeHandle;
    utils.format_text = FormatText;
    utils.copy_text = CopyText;
    CommandIn in{};
    CommandOut out{};
    in.load_strings = LoadStrings;
    in.get_string = GetString;
    in.dispose_strings = DisposeStrings;
    in.declare_param = DeclareParam;
    in.utils = &utils;
    // Captures by reference, so later changes to in reach the next command.
    const auto send = [&](int32_t command) {
        return entry(command, &in, &out, nullptr, nullptr, nullptr);
    };
    // send stands first in the && chain, so out and g_handles are read only after the command has
    // run.
    Check(send(Cmd_GlobalSetup) == Err_None && out.global_handle != nullptr &&
              (out.flags2 & OutFlag2_ThreadSafe) != 0 && g_handles == 1,
          "global set-up: a global block and thread-safe rendering");
    in.global_handle = out.global_handle;
    // The size test guards g_declared[2], the third parameter declared.
    Check(send(Cmd_ParamsSetup) == Err_None && out.param_count == 9 &&
              g_declared.size() == 8 &&
              g_declared[2] == "Max Horizontal Displacement",
          "parameter set-up: 8 parameters declared, 9 with the input");
    // Sent before Check, because the check's label is itself built from the message this command
    // writes.
    const ErrorCode about = send(Cmd_About);
    const std::string text = out.message;
    // rfind with position 0 matches only at the start, making this a prefix test.
    Check(about == Err_None && text.rfind("Displacement Map, v2.6", 0) == 0,
          "About: " + text.substr(0, text.find('\n')));
    Check(send(Cmd_GlobalSetdown) == Err_None && g_handles == 0,
          "global set-down: the block disposed");
    // Comes last, since entry points into the module.
    Check(FreeLibrary(module) != 0, "FreeLibrary");
    return g_failures == 0 ? 0 : 1;
}
