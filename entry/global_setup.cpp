// SPDX-License-Identifier: Apache-2.0
// About, global set-up and global set-down. The global block is the one
// thing that lives from command to command: a host handle of 8 bytes that
// holds the string-table reference returned by load_strings.
#include "entry/global_setup.h"

#include "params/param_ids.h"
#include "params/string_table.h"

namespace dmap {
namespace {

constexpr uint64_t kGlobalBlockSize = 8;
static_assert(sizeof(const void*) <= kGlobalBlockSize);

constexpr uint32_t kSetupFlags = OutFlag_Render16;
constexpr uint32_t kSetupFlags2 =
    OutFlag2_SmartRender | OutFlag2_RenderFloat | OutFlag2_ThreadSafe;
static_assert(kSetupFlags2 == 0x8001400);

const void*& BlockReference(Handle handle) {
    return *static_cast<const void**>(*handle);
}

}  // namespace

// About reports nothing: whatever the host's calls return, the command
// succeeds. A host that gives no text gets an empty format back rather
// than a null one to read through.
ErrorCode About(CommandIn* in, CommandOut* out) {
    const char* format = GetString(in, StrId_About);
    in->utils->format_text(out->message, format != nullptr ? format : "",
                           kMajorVersion, kMinorVersion);
    return Err_None;
}

ErrorCode GlobalSetup(CommandIn* in, CommandOut* out) {
    const void* table = &EffectStringTable();
    ErrorCode err = in->load_strings(&table, STRINGS_LOAD_STATIC_TABLE);
    if (err == Err_None) {
        Handle handle = in->utils->new_handle(kGlobalBlockSize);
        if (handle != nullptr) {
            BlockReference(handle) = table;
            out->global_handle = handle;
            in->global_handle = handle;
            out->flags |= kSetupFlags;
            out->flags2 |= kSetupFlags2;
            out->version = kVersionWord;
            return Err_None;
        }
        err = Err_OutOfMemory;
    }
    // After a failed load the variable may still hold the descriptor's
    // address; the host accepts that.
    if (table != nullptr) in->dispose_strings(&table);
    out->flags |= OutFlag_ShowMessage;
    in->utils->copy_text(out->message, kInitFailedMessage);
    return err;
}

ErrorCode GlobalSetdown(CommandIn* in, CommandOut* out) {
    // Without a block (set-down sent twice, or after a failed set-up) there
    // is nothing to dispose of.
    if (in->global_handle == nullptr || *in->global_handle == nullptr)
        return Err_None;
    const void* table = BlockReference(in->global_handle);
    in->dispose_strings(&table);
    if (out->global_handle != nullptr && *out->global_handle != nullptr)
        BlockReference(out->global_handle) = nullptr;
    in->utils->dispose_handle(in->global_handle);
    out->global_handle = nullptr;
    in->global_handle = nullptr;
    return Err_None;
}

}  // namespace dmap
