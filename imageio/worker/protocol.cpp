// SPDX-License-Identifier: Apache-2.0
// Frames and fields. Both ends are the same build on the same machine, so
// numbers go in the machine's own byte order.
#include "imageio/worker/protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace dmap::imageio::worker {

namespace OIIO = OIIO_NAMESPACE;

// Appends the bytes as they lie in memory, with no tag or padding, so a payload does not describe
// itself: FieldReader must take the fields in the order, and with the types, they were written.
void FieldWriter::Raw(const void* data, size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
}

void FieldWriter::U64(uint64_t v) { Raw(&v, sizeof v); }

void FieldWriter::F64(double v) { Raw(&v, sizeof v); }

// The length goes first, in eight bytes, so the text may hold zero bytes and needs no terminator:
// "abc" takes 11 bytes, an empty string 8.
void FieldWriter::Str(const std::string& s) {
    U64(s.size());
    Raw(s.data(), s.size());
}

void FieldReader::Raw(void* data, size_t size) {
    // at_ never passes the end of bytes_, so this subtraction cannot wrap, whereas at_ + size
    // could for a huge size. A failed read throws before anything is copied or at_ moves.
    if (size > bytes_.size() - at_)
        throw std::runtime_error("a frame from the image worker ends early");
    std::memcpy(data, bytes_.data() + at_, size);
    at_ += size;
}

uint64_t FieldReader::U64() {
    uint64_t v = 0;
    Raw(&v, sizeof v);
    return v;
}

double FieldReader::F64() {
    double v = 0;
    Raw(&v, sizeof v);
    return v;
}

std::string FieldReader::Str() {
    const uint64_t size = U64();
    // The length comes from the payload, so it is held against what remains before a string of
    // that size is allocated. U64 has already moved at_ past the length itself.
    if (size > bytes_.size() - at_)
        throw std::runtime_error("a frame from the image worker ends early");
    std::string s(bytes_.data() + at_, size);
    at_ += size;
    return s;
}

namespace {

// Takes four fields of eight bytes, 32 in all, which GetType reads back in the same order.
// arraylen goes signed because OpenImageIO uses a negative length for an array of unspecified
// size.
void PutType(FieldWriter& w, OIIO::TypeDesc t) {
    w.U64(t.basetype);
    w.U64(t.aggregate);
    w.U64(t.vecsemantics);
    w.I64(t.arraylen);
}

OIIO::TypeDesc GetType(FieldReader& r) {
    OIIO::TypeDesc t;
    t.basetype = static_cast<unsigned char>(r.U64());
    t.aggregate = static_cast<unsigned char>(r.U64());
    t.vecsemantics = static_cast<unsigned char>(r.U64());
    t.arraylen = static_cast<int>(r.I64());
    return t;
}

}  // namespace

// Every field of a header, its attributes with their types: strings as
// text, pointers (which mean nothing in another process) left out, any
// other value as its bytes.
void FieldWriter::Header(const FileHeader& s) {
    // The order of this list is the wire format: FieldReader::Header names the same 18 members in
    // the same order, and a member added to or moved in one list must be changed in the other.
    for (int v : {s.x, s.y, s.z, s.width, s.height, s.depth, s.full_x, s.full_y,
                  s.full_z, s.full_width, s.full_height, s.full_depth,
                  s.tile_width, s.tile_height, s.tile_depth, s.nchannels,
                  s.alpha_channel, s.z_channel}) {
        I64(v);
    }
    U64(s.deep ? 1 : 0);
    PutType(*this, s.format);
    U64(s.channelformats.size());
    for (OIIO::TypeDesc t : s.channelformats) PutType(*this, t);
    U64(s.channelnames.size());
    for (const std::string& n : s.channelnames) Str(n);
    // The attributes are sifted before any is written, because their count precedes them and must
    // match the number that follow.
    std::vector<const OIIO::ParamValue*> kept;
    for (const OIIO::ParamValue& p : s.extra_attribs) {
        if (p.type().basetype != OIIO::TypeDesc::PTR &&
            p.type().basetype != OIIO::TypeDesc::UNKNOWN) {
            kept.push_back(&p);
        }
    }
    U64(kept.size());
    for (const OIIO::ParamValue* p : kept) {
        Str(p->name().string());
        PutType(*this, p->type());
        I64(p->nvalues());
        U64(static_cast<uint64_t>(p->interp()));
        // Counts single strings, not values: two values of an array of three strings, with
        // aggregate 1, give 2 * 3 * 1 = 6. The reader works out the same number from the fields
        // above, so it is not sent.
        const size_t elements = static_cast<size_t>(p->nvalues()) *
                                p->type().numelements() * p->type().aggregate;
        if (p->type().basetype == OIIO::TypeDesc::STRING) {
            // A ustring is a pointer into its own process's string table, so the characters are
            // sent and the reader makes new ustrings from them.
            const auto* strings = static_cast<const OIIO::ustring*>(p->data());
            for (size_t i = 0; i < elements; ++i) Str(strings[i].string());
        } else {
            Str(std::string(
                static_cast<const char*>(p->data()),
                static_cast<size_t>(p->nvalues()) * p->type().size()));
        }
    }
}

// Mirrors FieldWriter::Header field by field. The counts are not checked beforehand; every entry
// takes bytes from the payload, so a count too large for it ends in the exception Raw or Str
// throws.
FileHeader FieldReader::Header() {
    FileHeader s;
    for (int* v : {&s.x, &s.y, &s.z, &s.width, &s.height, &s.depth, &s.full_x,
                   &s.full_y, &s.full_z, &s.full_width, &s.full_height,
                   &s.full_depth, &s.tile_width, &s.tile_height, &s.tile_depth,
                   &s.nchannels, &s.alpha_channel, &s.z_channel}) {
        *v = static_cast<int>(I64());
    }
    s.deep = U64() != 0;
    s.format = GetType(*this);
    const uint64_t formats = U64();
    for (uint64_t i = 0; i < formats; ++i)
        s.channelformats.push_back(GetType(*this));
    const uint64_t names = U64();
    // Names are appended below, so any the new header starts with must go first.
    s.channelnames.clear();
    for (uint64_t i = 0; i < names; ++i) s.channelnames.push_back(Str());
    const uint64_t attributes = U64();
    for (uint64_t i = 0; i < attributes; ++i) {
        const std::string name = Str();
        const OIIO::TypeDesc type = GetType(*this);
        const auto nvalues = static_cast<int>(I64());
        const auto interp = static_cast<OIIO::ParamValue::Interp>(U64());
        if (type.basetype == OIIO::TypeDesc::STRING) {
            const size_t elements = static_cast<size_t>(nvalues) *
                                    type.numelements() * type.aggregate;
            std::vector<OIIO::ustring> strings;
            for (size_t e = 0; e < elements; ++e) strings.emplace_back(Str());
            s.extra_attribs.emplace_back(name, type, nvalues, interp,
                                         strings.data());
        } else {
            const std::string value = Str();
            // ParamValue reads nvalues * type.size() bytes from the pointer it is given, whatever
            // the string holds, so the two must agree: two values of three 4-byte floats need
            // exactly 24 bytes.
            if (value.size() != static_cast<size_t>(nvalues) * type.size()) {
                throw std::runtime_error(
                    "a frame from the image worker is malformed");
            }
            s.extra_attribs.emplace_back(name, type, nvalues, interp,
                                         value.data());
        }
    }
    return s;
}

bool SendFrame(int socket, Kind kind, const std::string& payload, int fd) {
    // The head is 16 bytes, the kind and then the payload's length; ReceiveFrame reads just that
    // much before it knows how much follows.
    const uint64_t head[2] = {static_cast<uint64_t>(kind), payload.size()};
    iovec parts[2] = {{const_cast<uint64_t*>(head), sizeof head},
                      {const_cast<char*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    size_t left = sizeof head + payload.size();
    while (left > 0) {
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        // An interrupted call has sent nothing, so it is repeated with the message unchanged,
        // descriptor included.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        left -= static_cast<size_t>(n);
        // The descriptor went with the first bytes; the rest follow alone.
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
        auto done = static_cast<size_t>(n);
        // A stream socket may take only part of the frame. With a 100-byte payload and 50 bytes
        // sent, the 16-byte head is dropped, done falls to 34, and the payload part starts 34
        // bytes further on with 66 left. An empty payload's part is dropped along with the head.
        while (msg.msg_iovlen > 0 && done >= msg.msg_iov[0].iov_len) {
            done -= msg.msg_iov[0].iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (msg.msg_iovlen > 0) {
            msg.msg_iov[0].iov_base =
                static_cast<char*>(msg.msg_iov[0].iov_base) + done;
            msg.msg_iov[0].iov_len -= done;
        }
    }
    return true;
}

namespace {

// Reads exactly size bytes; the first call may carry a descriptor.
bool ReceiveAll(int socket, void* data, size_t size, int* fd) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        iovec part{at, size};
        msghdr msg{};
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (fd != nullptr) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
        }
        const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed its end, which counts as failure even between the bytes of a
        // frame.
        if (n <= 0) return false;
        if (fd != nullptr) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
                 c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                    std::memcpy(fd, CMSG_DATA(c), sizeof(int));
            }
            // Cleared only after a call that brought bytes, so an interrupted first call still
            // leaves room for the descriptor on the next.
            fd = nullptr;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReceiveFrame(int socket, Kind& kind, std::string& payload, int* fd) {
    if (fd != nullptr) *fd = -1;
    uint64_t head[2] = {};
    // The descriptor is asked for with the head because SendFrame attaches it to the frame's first
    // bytes; the payload is read without one.
    if (!ReceiveAll(socket, head, sizeof head, fd)) return false;
    // No frame comes near this; a larger length is a broken peer.
    constexpr uint64_t kMostBytes = uint64_t{1} << 30;
    if (head[1] > kMostBytes) return false;
    // The number is not checked against the enumerators; telling an unexpected kind is left to the
    // caller, as Connection::Call does.
    kind = static_cast<Kind>(head[0]);
    payload.resize(head[1]);
    // An empty payload succeeds without touching the socket. On failure kind and payload have
    // already been overwritten, so neither means anything after false.
    return ReceiveAll(socket, payload.data(), payload.size(), nullptr);
}

}  // namespace dmap::imageio::worker
