// Reading and writing the add-route record. Every length is checked against the record before
// the bytes it covers are read; the caller's record is never changed (the TLS fields are
// unmasked in copies).
#include "transport/routes/AdsSysAddRemote.h"

#include <cstring>

#include "ams/defs/AdsDef.h"
#include "transport/tls/MvSslExt.h"

namespace {

// A cursor over the record that refuses every read beyond its end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : m_data(data), m_length(length) {}
  size_t Offset() const { return m_pos; }
  // The subtraction cannot wrap: Skip, Bytes and Text are what moves m_pos, and each compares with
  // Left() first, so m_pos stays at or below m_length.
  size_t Left() const { return m_length - m_pos; }
  bool Skip(size_t n) {
    // Comparing n with what is left, instead of adding it to m_pos, keeps a huge length taken from
    // the record from wrapping past the check. A refused call leaves the cursor where it was.
    if (n > Left()) return false;
    m_pos += n;
    return true;
  }
  bool Bytes(void* out, size_t n) {
    if (n > Left()) return false;
    memcpy(out, m_data + m_pos, n);
    m_pos += n;
    return true;
  }
  // Copies the bytes in host order, so the little-endian record reads correctly on a little-endian
  // host; memcpy also lets the value start at an odd offset.
  bool U16(uint16_t& v) { return Bytes(&v, 2); }
  bool U32(uint32_t& v) { return Bytes(&v, 4); }
  // A text of n bytes whose last byte is its NUL; 1798 when it is not terminated there.
  uint32_t Text(size_t n, std::string& out) {
    if (n > Left()) return ADSERR_DEVICE_INVALIDSIZE;
    if (n == 0 || m_data[m_pos + n - 1] != 0) return ADSERR_DEVICE_INVALIDDATA;
    // The string stops at the first NUL, while the cursor moves over all n bytes: for n = 5 and
    // "ab", NUL, "c", NUL, out becomes "ab" and the next read starts 5 bytes on.
    out.assign(reinterpret_cast<const char*>(m_data + m_pos),
               strnlen(reinterpret_cast<const char*>(m_data + m_pos), n - 1));
    m_pos += n;
    return 0;
  }
  const uint8_t* Here() const { return m_data + m_pos; }

 private:
  const uint8_t* m_data;
  size_t m_length;
  size_t m_pos = 0;
};

// The MQTT section belongs to the MQTT transport: its bytes are kept as they are.
uint32_t ReadMqttSection(Reader& in, AddRemoteRecord& out) {
  // The section has no length of its own here and takes everything that is left, so it must be the
  // last one read.
  out.mqttOffset = in.Offset();
  out.mqtt.assign(in.Here(), in.Here() + in.Left());
  in.Skip(in.Left());
  return 0;
}

void PutU16(std::vector<uint8_t>& v, uint16_t x) {
  v.insert(v.end(), reinterpret_cast<uint8_t*>(&x), reinterpret_cast<uint8_t*>(&x) + 2);
}
void PutU32(std::vector<uint8_t>& v, uint32_t x) {
  v.insert(v.end(), reinterpret_cast<uint8_t*>(&x), reinterpret_cast<uint8_t*>(&x) + 4);
}
void PutText(std::vector<uint8_t>& v, const std::string& s) {
  v.insert(v.end(), s.begin(), s.end());
  v.push_back(0);
}

}  // namespace

std::string AddRemoteTls::Text(int i) const {
  const std::vector<uint8_t>& f = field[i];
  // An empty field has no bytes to look at (its data may be a null pointer).
  if (f.empty()) return {};
  const char* p = reinterpret_cast<const char*>(f.data());
  // A field without a NUL ends at its own size, so strnlen never looks past the vector.
  return std::string(p, strnlen(p, f.size()));
}

void MaskAddRemoteTls(const uint8_t* record, size_t tlsOffset, uint8_t* fields, size_t n) {
  if (n == 0) return;
  // A copy, because the flag word is changed for hashing while the record must stay as it is.
  std::vector<uint8_t> head(record, record + tlsOffset);
  // The flag word lies at bytes 8 to 11, after the 6-byte NetId and the 2-byte transport. A
  // shorter head has no complete flag word and is hashed unchanged.
  if (head.size() >= 12) {
    uint32_t flags;
    memcpy(&flags, head.data() + 8, 4);
    // The digest thus does not depend on these section bits. MV_ADDROUTE_MQTT is not among them,
    // so setting or clearing that flag after masking changes the digest and the fields no longer
    // unmask.
    flags &= ~MV_ADDROUTE_SECTION_BITS;
    memcpy(head.data() + 8, &flags, 4);
  }
  uint8_t digest[32];
  mv_mbedtls_sha256(head.data(), head.size(), digest);
  // The digest repeats every 32 bytes: byte 31 uses digest[31] and byte 32 uses digest[0] again.
  // The index runs over all fields together, so they must be passed as one block and not one by
  // one.
  for (size_t i = 0; i < n; ++i) fields[i] ^= digest[i % 32];
}

// Walks the lengths only: unlike ParseAdsSysAddRemote it does not look for the NUL of a text, so a
// size other than 0 does not mean that the record parses.
size_t AddRemoteBaseSize(const void* data, size_t length) {
  if (!data || length < sizeof(TAdsSysAddRemote)) return 0;
  TAdsSysAddRemote h;
  memcpy(&h, data, sizeof(h));
  Reader in(static_cast<const uint8_t*>(data), length);
  if (!in.Skip(sizeof(h)) || !in.Skip(h.addressLength) || !in.Skip(h.nameLength)) return 0;
  for (uint32_t i = 0; i < h.subRouteCount; ++i) {
    uint32_t n;
    // Skips the 6-byte NetId and 14 further bytes, then reads the name length; together these are
    // the 24 bytes of MV_ADDROUTE_SUBROUTE_HEAD.
    if (!in.Skip(20) || !in.U32(n) || !in.Skip(n)) return 0;
  }
  return in.Offset();
}

// Reads the parts strictly in record order, since each one starts where the previous one ended. On
// an error out keeps whatever was parsed up to then, so use it only after a 0. Bytes behind the
// last announced section are ignored.
uint32_t ParseAdsSysAddRemote(const void* data, size_t length, AddRemoteRecord& out) {
  out = AddRemoteRecord();
  if (!data || length < sizeof(TAdsSysAddRemote)) return ADSERR_DEVICE_INVALIDSIZE;
  const auto* bytes = static_cast<const uint8_t*>(data);
  Reader in(bytes, length);
  TAdsSysAddRemote h;
  // Cannot fail: the length was compared with the size of the head above.
  in.Bytes(&h, sizeof(h));
  out.netId = h.netId;
  out.transport = h.transport;
  out.flags = h.flags;
  out.timeout = h.timeout;
  out.maxFragment = h.maxFragment;
  if (uint32_t rc = in.Text(h.addressLength, out.address)) return rc;
  if (uint32_t rc = in.Text(h.nameLength, out.name)) return rc;

  // Sub-route entries: each needs at least its 24-byte head, so a count beyond the record is
  // refused before anything is reserved for it.
  if (h.subRouteCount > in.Left() / MV_ADDROUTE_SUBROUTE_HEAD) return ADSERR_DEVICE_INVALIDSIZE;
  for (uint32_t i = 0; i < h.subRouteCount; ++i) {
    AddRemoteSubRoute sub;
    uint32_t n;
    if (!in.Bytes(&sub.netId, 6) || !in.Skip(14) || !in.U32(n)) return ADSERR_DEVICE_INVALIDSIZE;
    if (uint32_t rc = in.Text(n, sub.name)) return rc;
    out.subRoutes.push_back(std::move(sub));
  }

  if (h.flags & MV_ADDROUTE_TLS) {
    // Everything before this offset goes into the digest, so a change to the head, a text or a
    // sub-route also changes how the fields unmask.
    size_t tlsOffset = in.Offset();
    // The section head is 16 bytes: the flags (4), three lengths (6), an unused word (2) and two
    // more lengths (4). The unused word sits between the lengths of fields 2 and 3.
    uint16_t len[5];
    uint16_t unused;
    if (!in.U32(out.tls.flags) || !in.U16(len[0]) || !in.U16(len[1]) || !in.U16(len[2]) ||
        !in.U16(unused) || !in.U16(len[3]) || !in.U16(len[4]))
      return ADSERR_DEVICE_INVALIDSIZE;
    // Summed as size_t: four lengths of 65535 give 262140, which 16 bits could not hold. Field 4
    // stays out of the sum because it is stored unmasked behind the others.
    size_t masked = size_t{len[0]} + len[1] + len[2] + len[3];
    if (masked + len[4] > in.Left()) return ADSERR_DEVICE_INVALIDSIZE;
    std::vector<uint8_t> fields(in.Here(), in.Here() + masked);
    MaskAddRemoteTls(bytes, tlsOffset, fields.data(), fields.size());
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      out.tls.field[i].assign(fields.begin() + static_cast<long>(pos),
                              fields.begin() + static_cast<long>(pos + len[i]));
      pos += len[i];
    }
    in.Skip(masked);
    out.tls.field[4].assign(in.Here(), in.Here() + len[4]);
    in.Skip(len[4]);
    std::fill(fields.begin(), fields.end(), 0);
    out.hasTls = true;
    // Where the MQTT section lies with a non-empty field 4 is not settled: refuse the mix.
    if (len[4] != 0 && (h.flags & MV_ADDROUTE_MQTT)) return ADSERR_DEVICE_INVALIDDATA;
  }
  // The remote NetId comes before the MQTT section, which would otherwise swallow its 6 bytes.
  if (h.flags & MV_ADDROUTE_REMOTE_NETID) {
    if (!in.Bytes(&out.remoteNetId, 6)) return ADSERR_DEVICE_INVALIDSIZE;
    out.hasRemoteNetId = true;
  }
  if (h.flags & MV_ADDROUTE_MQTT) return ReadMqttSection(in, out);
  return 0;
}

// Writes the parts in the order ParseAdsSysAddRemote reads them. The flag word alone decides which
// sections appear; hasTls and hasRemoteNetId are not looked at.
std::vector<uint8_t> BuildAdsSysAddRemote(const AddRemoteRecord& r) {
  std::vector<uint8_t> v;
  v.insert(v.end(), r.netId.b, r.netId.b + 6);
  PutU16(v, r.transport);
  PutU32(v, r.flags);
  PutU32(v, r.timeout);
  PutU32(v, r.maxFragment);
  // The reserved bytes: 20 bytes are written so far, these make 32, and the three counts below
  // complete the 44-byte head.
  v.resize(v.size() + 12, 0);
  PutU32(v, static_cast<uint32_t>(r.address.size() + 1));
  PutU32(v, static_cast<uint32_t>(r.name.size() + 1));
  PutU32(v, static_cast<uint32_t>(r.subRoutes.size()));
  PutText(v, r.address);
  PutText(v, r.name);
  for (const AddRemoteSubRoute& s : r.subRoutes) {
    v.insert(v.end(), s.netId.b, s.netId.b + 6);
    v.resize(v.size() + 14, 0);
    PutU32(v, static_cast<uint32_t>(s.name.size() + 1));
    PutText(v, s.name);
  }
  if (r.flags & MV_ADDROUTE_TLS) {
    size_t tlsOffset = v.size();
    PutU32(v, r.tls.flags);
    PutU16(v, static_cast<uint16_t>(r.tls.field[0].size()));
    PutU16(v, static_cast<uint16_t>(r.tls.field[1].size()));
    PutU16(v, static_cast<uint16_t>(r.tls.field[2].size()));
    PutU16(v, 0);
    PutU16(v, static_cast<uint16_t>(r.tls.field[3].size()));
    PutU16(v, static_cast<uint16_t>(r.tls.field[4].size()));
    size_t start = v.size();
    for (int i = 0; i < 4; ++i) v.insert(v.end(), r.tls.field[i].begin(), r.tls.field[i].end());
    // Runs once the fields are in place, because inserting may move the buffer and v.data() must
    // be current. Field 4 is appended afterwards and so stays unmasked, as the parser expects.
    MaskAddRemoteTls(v.data(), tlsOffset, v.data() + start, v.size() - start);
    v.insert(v.end(), r.tls.field[4].begin(), r.tls.field[4].end());
  }
  if (r.flags & MV_ADDROUTE_REMOTE_NETID) v.insert(v.end(), r.remoteNetId.b, r.remoteNetId.b + 6);
  if (r.flags & MV_ADDROUTE_MQTT) v.insert(v.end(), r.mqtt.begin(), r.mqtt.end());
  return v;
}
