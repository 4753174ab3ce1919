// Reading and checking PE image files. Every field is checked against the file before it is
// used: a crafted file gives a status, never a read outside the buffer.
#include "service/kernel/MvPeImage.h"

#include <cstring>
#include <vector>

#include "service/kernel/MvLdrHlp.h"
#include "service/kernel/MvPeFormat.h"

namespace {

constexpr uint16_t kCertTypePkcsSignedData = 0x0010;

// e_lfanew and the optional-header magic of an image whose NT headers fit into size; false
// otherwise.
bool NtHeaders(const uint8_t* image, uint64_t size, uint32_t& lfanew, uint16_t& magic) {
  IMAGE_DOS_HEADER dos;
  // A negative e_lfanew is refused here because it is used as an unsigned offset from now on.
  if (!PeRead(image, size, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
    return false;
  uint32_t sig = 0;
  lfanew = static_cast<uint32_t>(dos.e_lfanew);
  if (!PeRead(image, size, lfanew, sig) || sig != IMAGE_NT_SIGNATURE) return false;
  // The magic follows the 4-byte signature and the 20-byte file header. The 64-bit constant keeps
  // the sum from wrapping for a large e_lfanew.
  if (!PeRead(image, size, lfanew + 24ull, magic)) return false;
  // An unknown magic gives a need of 0 and so fails. After a true result the CheckSum field (bytes
  // 88 to 91 from e_lfanew) and the certificate directory entry lie inside the buffer, so callers
  // may copy them without another check.
  uint32_t need = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC   ? kPeNtHeaders64Size
                  : magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC ? kPeNtHeaders32Size
                                                           : 0;
  return need != 0 && PeInBounds(size, lfanew, need);
}

// The certificate-table directory entry (a file offset and size).
bool SecurityDir(const uint8_t* image, uint64_t size, IMAGE_DATA_DIRECTORY& dir) {
  uint32_t lfanew;
  uint16_t magic;
  if (!NtHeaders(image, size, lfanew, magic)) return false;
  // The entry has index 4 and each entry takes 8 bytes: in PE32+ the directories start at 136, and
  // 136 + 4 * 8 = 168; in PE32 they start 16 bytes earlier, which gives 152.
  uint32_t at =
      magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? kPeSecurityDir64Offset : kPeSecurityDir32Offset;
  return PeRead(image, size, lfanew + static_cast<uint64_t>(at), dir);
}

// Calls f(index, offset, length) for each entry of the certificate table, in walk order; false
// when there is no table that ends within the file.
template <typename F>
bool WalkCertificates(const uint8_t* image, uint64_t fileSize, F f) {
  IMAGE_DATA_DIRECTORY dir;
  // A fileSize of 0 means that the caller gives no length; the bound is then the largest 64-bit
  // value, since 0 itself would fail every check.
  uint64_t bound = fileSize ? fileSize : UINT64_MAX;
  if (!SecurityDir(image, bound, dir) || dir.VirtualAddress == 0 || dir.Size == 0) return false;
  if (!PeInBounds(bound, dir.VirtualAddress, dir.Size)) return false;
  uint64_t pos = 0, tableSize = dir.Size;
  // An entry starts with 8 bytes: its length in 4, the revision in 2 and the type in 2. A rest
  // shorter than that ends the walk.
  for (uint32_t index = 0; pos < tableSize && tableSize - pos >= 8; ++index) {
    uint32_t length;
    std::memcpy(&length, image + dir.VirtualAddress + pos, 4);
    uint64_t remain = tableSize - pos;
    // The length includes the 8-byte header. A smaller value cannot be right, and a 0 would keep
    // the walk on the same entry for ever. A bad entry ends the walk, but the result stays true
    // because the table itself exists.
    if (length < 8 || length > remain) break;
    if (!f(index, dir.VirtualAddress + pos, length)) break;
    // Entries start at multiples of 8 within the table, so one of 13 bytes moves the walk by 16.
    // When the last entry's padding is not counted in the table size, the walk stops at the
    // table's end.
    uint64_t padded = (static_cast<uint64_t>(length) + 7) & ~7ull;
    pos = padded > remain ? tableSize : pos + padded;
  }
  return true;
}

// The format must take the path, the status and the error text in this order. The line feed is
// sent on its own, so a message cut at 255 characters still ends its line.
void Report(const char* format, const char* path, uint32_t status) {
  MvLdrHlp::OsReportLog(148, format, path, status, MvLdrGetErrorText(status));
  MvLdrHlp::OsReportLog(148, "\n");
}

}  // namespace

// The texts are literals: the result is never null and must not be freed.
const char* MvLdrGetErrorText(uint32_t status) {
  switch (status) {
    case MVLDR_STATUS_SUCCESS: return "STATUS_SUCCESS";
    case MVLDR_STATUS_UNSUCCESSFUL: return "STATUS_UNSUCCESSFUL";
    case MVLDR_STATUS_INFO_LENGTH_MISMATCH:
      return "length in file info doesn't match actual file length";
    case MVLDR_STATUS_NO_MEMORY:
    case MVLDR_STATUS_INSUFFICIENT_RESOURCES: return "memory allocation failed";
    case MVLDR_STATUS_INVALID_IMAGE_FORMAT: return "invalid image format";
    case MVLDR_STATUS_FILE_CORRUPT: return "file corrupt or not a PE image";
    case MVLDR_STATUS_DECRYPT_FAILED_1:
    case MVLDR_STATUS_DECRYPT_FAILED: return "decrypting failed";
    case MVLDR_STATUS_CHECKSUM_MISMATCH: return "PE image checksum mismatch";
    case MVLDR_STATUS_NOT_FOUND:
    case MVLDR_STATUS_PATH_NOT_FOUND: return "path/file not found";
    case MVLDR_STATUS_NO_CERTIFICATE:
    case MVLDR_STATUS_NO_CERTIFICATE_2: return "no certificate found in PE image file";
    case MVLDR_STATUS_UNSIGNED_CERTIFICATE:
      return "unsigned certificate (only accepted in test mode)";
    case MVLDR_STATUS_UNTRUSTED_CERTIFICATE: return "certificate not in trusted list";
    default: return "no error text found";
  }
}

// Adds the file as 16-bit little-endian words with the carries fed back in, leaves out the
// CheckSum field itself, and adds the file length. The result is 0 when the headers cannot be read
// or the size does not fit into 32 bits.
uint32_t MvLdrComputePEChecksum(const uint8_t* image, uint64_t size) {
  uint32_t lfanew;
  uint16_t magic;
  if (!image || size >= (1ull << 32) || !NtHeaders(image, size, lfanew, magic)) return 0;
  // With e_lfanew 128 the field starts at byte 216, so words 108 and 109 are skipped.
  uint64_t skip = (lfanew + static_cast<uint64_t>(kPeCheckSumOffset)) / 2;  // CheckSum's words
  // The last byte of an odd-sized file counts as a word with a zero high half. It can be the
  // starting value because the order of the additions does not change the sum.
  uint32_t value = (size & 1) ? image[size - 1] : 0;
  uint32_t carry = 0;
  for (uint64_t i = 0; i < size / 2; ++i) {
    if (i == skip || i == skip + 1) continue;
    uint32_t w = image[2 * i] | (static_cast<uint32_t>(image[2 * i + 1]) << 8);
    // The carry goes into the next addition: 0xFFFF + 0x0002 leaves 0x0001 with a carry of 1.
    uint32_t t = w + value + carry;
    value = t & 0xFFFF;
    carry = t >> 16;
  }
  uint32_t sum = value + carry;
  // The largest sum before this step is 0xFFFF + 1 = 0x10000, which folds to 1.
  sum = (sum & 0xFFFF) + (sum >> 16);  // end-around carry
  return static_cast<uint32_t>(size) + sum;
}

bool MvLdrVerifyPEChecksum(const uint8_t* image, uint64_t size) {
  uint32_t lfanew;
  uint16_t magic;
  if (!image || size >= (1ull << 32) || !NtHeaders(image, size, lfanew, magic)) return false;
  uint32_t stored;
  std::memcpy(&stored, image + lfanew + kPeCheckSumOffset, 4);
  // A stored 0 gets no exemption; it is compared like any other value.
  return stored == MvLdrComputePEChecksum(image, size);
}

// The checks run from the cheapest to the most costly, and the first that fails decides the
// status: headers, section table, certificate entry, checksum, then the digest or the signature if
// a decrypt object is given. The image is only read, and the certificate copy made on the way is
// freed here.
uint32_t MvLdrVerifyPeImage(const char* path, const uint8_t* image, uint64_t size,
                            IMvFileDecrypt* decrypt, IMvComDecryptHelper* helper,
                            const uint8_t* expectedDigest) {
  IMAGE_DOS_HEADER dos;
  if (!image || size < 2 || image[0] != 'M' || image[1] != 'Z')
    return MVLDR_STATUS_NO_CERTIFICATE_2;
  // All 264 bytes of the PE32+ headers must fit, with at least one byte after them, even for a
  // PE32 image, because the whole structure is copied below.
  if (!PeRead(image, size, 0, dos) || dos.e_lfanew < 0 ||
      static_cast<uint64_t>(dos.e_lfanew) + kPeNtHeaders64Size >= size)
    return MVLDR_STATUS_INVALID_IMAGE_FORMAT;
  uint32_t lfanew = static_cast<uint32_t>(dos.e_lfanew);
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, image + lfanew, sizeof nt);
  uint16_t magic = nt.OptionalHeader.Magic;
  if (nt.Signature != IMAGE_NT_SIGNATURE || nt.FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64 ||
      (magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC && magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC))
    return MVLDR_STATUS_INVALID_IMAGE_FORMAT;
  // The section table must lie inside the file.
  uint64_t sections = lfanew + 24ull + nt.FileHeader.SizeOfOptionalHeader;
  // The section count has 16 bits, so the product is at most 65535 * 40 and cannot overflow.
  if (!PeInBounds(size, sections, nt.FileHeader.NumberOfSections * 40ull))
    return MVLDR_STATUS_INVALID_IMAGE_FORMAT;
  IMAGE_DATA_DIRECTORY cert;
  // This directory entry holds a file offset, not an address in the loaded image, so it is
  // compared with the file size directly. An empty entry passes here and is refused only where a
  // signature is needed.
  if (!SecurityDir(image, size, cert) ||
      static_cast<uint64_t>(cert.VirtualAddress) + cert.Size > size)
    return MVLDR_STATUS_INVALID_IMAGE_FORMAT;
  if (!MvLdrVerifyPEChecksum(image, size)) return MVLDR_STATUS_CHECKSUM_MISMATCH;
  if (!decrypt) return MVLDR_STATUS_SUCCESS;

  if (decrypt->IsDigestMode()) {
    if (!expectedDigest) return MVLDR_STATUS_SUCCESS;
    uint8_t digest[32];
    // A missing helper and a failed digest calculation give the same status; only a digest that
    // was calculated and differs gives the checksum status.
    if (!helper || helper->Digest(image, size, digest) != 0) return MVLDR_STATUS_FILE_CORRUPT;
    return std::memcmp(digest, expectedDigest, 32) == 0 ? MVLDR_STATUS_SUCCESS
                                                        : MVLDR_STATUS_CHECKSUM_MISMATCH;
  }
  uint32_t indices[5], count = 0;
  // A true result means that at least one index was stored, so indices[0] is valid below. Only
  // this first matching certificate is checked.
  if (cert.VirtualAddress == 0 || cert.Size == 0 ||
      !MvLdrEnumerateCertificates(image, kCertTypePkcsSignedData, count, indices, 5, size))
    return MVLDR_STATUS_NO_CERTIFICATE;
  uint64_t starts[3], lengths[3];
  uint32_t ranges = 3;
  if (!MvLdrQueryHashDataAndSize(image, size, starts, lengths, ranges))
    return MVLDR_STATUS_INVALID_IMAGE_FORMAT;
  uint32_t length = 0;
  // The call without a buffer returns false by design and only sets length to the entry's size;
  // the second call copies the entry.
  MvLdrGetCertificateData(image, indices[0], nullptr, length, size);
  uint8_t* entry = static_cast<uint8_t*>(MvLdrHlp::AllocateRamImage(length));
  if (!entry) return MVLDR_STATUS_NO_MEMORY;
  uint32_t status = MVLDR_STATUS_SUCCESS;
  // The minimum of 12 keeps length - 11 at 1 or more; with a length below 11 the unsigned
  // subtraction would wrap to a huge value.
  if (!MvLdrGetCertificateData(image, indices[0], entry, length, size) || length < 12) {
    status = MVLDR_STATUS_INVALID_IMAGE_FORMAT;
  } else {
    const uint8_t* p[3] = {image + starts[0], image + starts[1], image + starts[2]};
    uint32_t l[3] = {static_cast<uint32_t>(lengths[0]), static_cast<uint32_t>(lengths[1]),
                     static_cast<uint32_t>(lengths[2])};
    // entry + 8 steps over the entry's header. Trust is asked only after the signature matched the
    // three ranges.
    if (decrypt->CheckSignature(p, l, 3, entry + 8, length - 11) != 0)
      status = MVLDR_STATUS_UNSIGNED_CERTIFICATE;
    else if (decrypt->CheckTrust(entry + 8, length - 11, path) != 0)
      status = MVLDR_STATUS_UNTRUSTED_CERTIFICATE;
  }
  MvLdrHlp::FreeRamImage(entry);
  return status;
}

// The caller keeps ownership of image in every case. imageOut is the same pointer for a plain
// image, a new buffer after decryption, and null on failure; size changes only when a new buffer
// is returned.
uint32_t MvLdrDecryptPeImage(uint8_t* image, uint8_t*& imageOut, uint64_t& size,
                             IMvFileDecrypt* decrypt) {
  imageOut = image;
  if (!decrypt || decrypt->IsPlain(image, size) != 0) return MVLDR_STATUS_SUCCESS;
  imageOut = nullptr;
  uint64_t needed = 0;
  uint32_t status = decrypt->GetDecryptedSize(image, size, &needed);
  if (status != 0) return status;
  uint8_t* out = static_cast<uint8_t*>(MvLdrHlp::AllocateRamImage(needed));
  if (!out) return MVLDR_STATUS_NO_MEMORY;
  // used goes in as the buffer's capacity and is read back as the length produced; a value above
  // the capacity counts as a failure.
  uint64_t used = needed;
  if (decrypt->Decrypt(image, size, out, &used) != 0 || used > needed) {
    MvLdrHlp::FreeRamImage(out);
    return MVLDR_STATUS_DECRYPT_FAILED;
  }
  imageOut = out;
  size = used;
  return MVLDR_STATUS_SUCCESS;
}

// Reads the whole file, decrypts it if needed, then verifies the plain bytes. On success the
// caller owns the buffer and frees it with MvLdrFreeImage; on failure the result is null, status
// tells why and *size is left alone.
uint8_t* CreateRamImageFromFile(const char* path, uint32_t& status, IMvFileDecrypt* decrypt,
                                IMvComDecryptHelper* helper, const uint8_t* expectedDigest,
                                uint64_t* size) {
  status = MVLDR_STATUS_SUCCESS;
  uint64_t fileSize = 0;
  status = MvLdrHlp::OsFileGetSize(path, fileSize);
  if (status != 0) {
    Report("LoadRamImageFromFile(%s) - FileGetStatus failed with error 0x%x (%s).", path, status);
    return nullptr;
  }
  MvLdrHlp::FileHandle file;
  status = MvLdrHlp::OsFileOpen(path, 17, file);
  if (status != 0) {
    Report("CreateRamImageFromFile(%s) - FileOpen failed with error 0x%x (%s).", path, status);
    return nullptr;
  }
  // Files of 4 GiB or more are refused as a lack of memory, without trying to allocate. An empty
  // file still gets a buffer, and without a decrypt object it then fails the "MZ" check.
  uint8_t* image = fileSize < (1ull << 32)
                       ? static_cast<uint8_t*>(MvLdrHlp::AllocateRamImage(fileSize))
                       : nullptr;
  if (!image) {
    status = MVLDR_STATUS_NO_MEMORY;
    MvLdrHlp::OsReportLog(148, "CreateRamImageFromFile(%s) - Error not enough (%d bytes) memory.\n",
                          path, static_cast<int>(fileSize));
  } else {
    size_t read = 0;
    status = MvLdrHlp::OsFileRead(file, image, fileSize, read);
    if (status != 0)
      Report("CreateRamImageFromFile(%s) - FileRead failed with error 0x%x (%s).", path, status);
    else if (read != fileSize)
      status = MVLDR_STATUS_INFO_LENGTH_MISMATCH;
  }
  MvLdrHlp::OsFileClose(file);
  if (status == 0) {
    uint8_t* out = nullptr;
    // fileSize becomes the decrypted length here, and the verification and the caller's size both
    // use that value.
    status = MvLdrDecryptPeImage(image, out, fileSize, decrypt);
    // For a plain image out equals image, and freeing it would destroy the result.
    if (status == 0 && out != image) {
      MvLdrHlp::FreeRamImage(image);
      image = out;
    }
  }
  if (status == 0)
    status = MvLdrVerifyPeImage(path, image, fileSize, decrypt, helper, expectedDigest);
  if (status != 0) {
    // image is either null or the one buffer still owned here: a failed decryption leaves the
    // file's bytes in it.
    MvLdrHlp::FreeRamImage(image);
    return nullptr;
  }
  if (size) *size = fileSize;
  return image;
}

// Without a decrypt object only the structure and the checksum are checked, so an encrypted file
// is refused rather than decoded.
uint8_t* MvLdrLoadImage(const char* path, uint32_t& status, uint64_t* size) {
  return CreateRamImageFromFile(path, status, nullptr, nullptr, nullptr, size);
}

void MvLdrFreeImage(uint8_t* image) {
  if (image) MvLdrHlp::FreeRamImage(image);
}

// Gives the three byte ranges a signature covers. They leave out what signing itself changes: the
// CheckSum, the certificate directory entry and the certificate table. For PE32+ with e_lfanew 128
// and a table at 4096 they are 0 to 216, 220 to 296 and 304 to 4096, each end excluded.
bool MvLdrQueryHashDataAndSize(const uint8_t* image, uint64_t size, uint64_t starts[],
                               uint64_t lengths[], uint32_t& count) {
  uint32_t lfanew;
  uint16_t magic;
  // count holds the capacity of both arrays on entry and 3 after success.
  if (count < 3 || size >= (1ull << 32) || !image || !starts || !lengths || size < 64) return false;
  if (!NtHeaders(image, size, lfanew, magic) || !PeInBounds(size, lfanew, kPeNtHeaders64Size))
    return false;
  bool pe64 = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  uint32_t rvaCount;
  // The number of directories stands in the 4 bytes just before them, at 136 - 4 = 132 in PE32+.
  // With at least 6, the certificate entry at index 4 is present.
  std::memcpy(&rvaCount, image + lfanew + (pe64 ? 132 : 116), 4);
  if (rvaCount < 6) return false;
  IMAGE_DATA_DIRECTORY cert;
  SecurityDir(image, size, cert);
  uint64_t start3 = lfanew + (pe64 ? 176ull : 160ull);
  uint64_t end3 = cert.VirtualAddress ? cert.VirtualAddress : size;
  // A table that starts before the end of its own directory entry is refused; the subtraction for
  // the third length would wrap.
  if (end3 > size || end3 < start3) return false;
  starts[0] = 0;
  lengths[0] = lfanew + kPeCheckSumOffset;
  starts[1] = lfanew + 92ull;
  lengths[1] = pe64 ? 76 : 60;
  starts[2] = start3;
  lengths[2] = end3 - start3;
  count = 3;
  return true;
}

bool MvLdrEnumerateCertificates(const uint8_t* image, uint16_t type, uint32_t& count,
                                uint32_t indices[], uint32_t capacity, uint64_t fileSize) {
  // count is added to, not reset, so the caller sets it to 0 first. It goes on counting when the
  // array is full, and a call without an array returns false although its count is right.
  if (!image) return false;
  bool stored = false;
  WalkCertificates(image, fileSize, [&](uint32_t index, uint64_t offset, uint32_t) {
    uint16_t certType;
    std::memcpy(&certType, image + offset + 6, 2);
    if (type == 0xFF || type == certType) {
      if (indices && count < capacity) {
        // The index is the entry's place among all types, as MvLdrGetCertificateData expects it,
        // not its place among the matches.
        indices[count] = index;
        stored = true;
      }
      ++count;
    }
    return true;
  });
  return stored;
}

bool MvLdrGetCertificateData(const uint8_t* image, uint32_t index, uint8_t* buffer,
                             uint32_t& length, uint64_t fileSize) {
  bool found = false, copied = false;
  if (!image) return false;
  WalkCertificates(image, fileSize, [&](uint32_t i, uint64_t offset, uint32_t entryLength) {
    if (i != index) return true;
    found = true;
    // A null or too small buffer turns the call into a size query: length is set and the result is
    // false. If the index does not exist, length stays unchanged.
    if (!buffer || length < entryLength) {
      length = entryLength;
      return false;
    }
    std::memcpy(buffer, image + offset, entryLength);
    length = entryLength;
    copied = true;
    return false;
  });
  return found && copied;
}

namespace {

// Header checks of the certificate editors; the directory entry's offset in the file.
bool CertEditHeaders(const uint8_t* file, uint64_t fileLength, uint64_t& dirAt) {
  uint32_t lfanew;
  uint16_t magic;
  if (!file || fileLength < 64 || !NtHeaders(file, fileLength, lfanew, magic)) return false;
  if (!PeInBounds(fileLength, lfanew, kPeNtHeaders64Size)) return false;
  dirAt = lfanew + static_cast<uint64_t>(magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC
                                             ? kPeSecurityDir64Offset
                                             : kPeSecurityDir32Offset);
  return true;
}

// Sets the directory entry and the CheckSum of a finished output.
void FinishOutput(uint8_t* out, uint64_t length, uint64_t dirAt, uint32_t offset, uint32_t size) {
  IMAGE_DATA_DIRECTORY dir{offset, size};
  std::memcpy(out + dirAt, &dir, sizeof dir);
  uint32_t lfanew;
  std::memcpy(&lfanew, out + 60, 4);
  uint32_t zero = 0;
  std::memcpy(out + lfanew + kPeCheckSumOffset, &zero, 4);
  // The sum comes last because it covers the new directory entry and the table.
  uint32_t sum = MvLdrComputePEChecksum(out, length);
  std::memcpy(out + lfanew + kPeCheckSumOffset, &sum, 4);
}

}  // namespace

// The certificate is a complete table entry that starts with its own length. True does not mean
// that output was written: without a buffer, or with one too small, only outputLength is set, so
// the caller has to compare it with the capacity.
bool MvLdrAddCertificate(const uint8_t* file, uint64_t fileLength, const uint8_t* certificate,
                         uint8_t* output, uint64_t outputCapacity, uint64_t& outputLength) {
  uint64_t dirAt;
  if (!certificate || !CertEditHeaders(file, fileLength, dirAt)) return false;
  uint32_t certLength;
  std::memcpy(&certLength, certificate, 4);
  if (certLength < 8) return false;
  uint64_t padded = (static_cast<uint64_t>(certLength) + 7) & ~7ull;
  IMAGE_DATA_DIRECTORY dir;
  std::memcpy(&dir, file + dirAt, sizeof dir);
  uint64_t offset, oldSize;
  // An existing table is extended at its end, and file data behind it is not kept. Without one,
  // the table starts at the file length rounded up to 8: a file of 1001 bytes gets it at 1008.
  if (dir.VirtualAddress && dir.Size && PeInBounds(fileLength, dir.VirtualAddress, dir.Size)) {
    offset = dir.VirtualAddress;
    oldSize = dir.Size;
  } else {
    offset = (fileLength + 7) & ~7ull;
    oldSize = 0;
  }
  uint64_t newSize = oldSize + padded;
  // The directory entry stores offset and size in 32 bits, and the checksum takes no larger file
  // either.
  if (offset + newSize >= (1ull << 32)) return false;
  outputLength = offset + newSize;
  if (!output || outputCapacity < outputLength) return true;
  // In the example above only 1001 bytes can be copied; the memset fills the 7 bytes of the gap
  // and the padding after the certificate.
  uint64_t keep = offset + oldSize < fileLength ? offset + oldSize : fileLength;
  std::memcpy(output, file, keep);
  std::memset(output + keep, 0, outputLength - keep);
  std::memcpy(output + offset + oldSize, certificate, certLength);
  FinishOutput(output, outputLength, dirAt, static_cast<uint32_t>(offset),
               static_cast<uint32_t>(newSize));
  return true;
}

bool MvLdrRemoveCertificate(const uint8_t* file, uint64_t fileLength, uint16_t type,
                            uint8_t* output, uint64_t outputCapacity, uint64_t& outputLength,
                            uint32_t* removed) {
  uint64_t dirAt;
  if (removed) *removed = 0;
  if (!CertEditHeaders(file, fileLength, dirAt)) return false;
  IMAGE_DATA_DIRECTORY dir;
  std::memcpy(&dir, file + dirAt, sizeof dir);
  // Without a table the file is copied unchanged, its CheckSum included, and the call succeeds
  // with 0 removed.
  if (!dir.VirtualAddress || !dir.Size) {
    outputLength = fileLength;
    if (output && outputCapacity >= fileLength) std::memcpy(output, file, fileLength);
    return true;
  }
  if (!PeInBounds(fileLength, dir.VirtualAddress, dir.Size)) return false;
  struct Kept {
    uint64_t offset;
    uint32_t length;
  };
  // The entries are collected before anything is written, because the output length must be known
  // for the capacity check.
  std::vector<Kept> kept;
  uint64_t keptSize = 0;
  uint32_t dropped = 0;
  WalkCertificates(file, fileLength, [&](uint32_t, uint64_t offset, uint32_t length) {
    uint16_t certType;
    std::memcpy(&certType, file + offset + 6, 2);
    if (type == 0xFF || type == certType) {
      ++dropped;
    } else {
      kept.push_back({offset, length});
      keptSize += (static_cast<uint64_t>(length) + 7) & ~7ull;
    }
    return true;
  });
  if (removed) *removed = dropped;
  // The output ends after the kept entries: with two of 13 and 24 bytes it is 16 + 24 = 40 bytes
  // longer than the table's offset.
  outputLength = dir.VirtualAddress + keptSize;
  if (!output || outputCapacity < outputLength) return true;
  std::memcpy(output, file, dir.VirtualAddress);
  std::memset(output + dir.VirtualAddress, 0, keptSize);
  uint64_t pos = dir.VirtualAddress;
  // The kept entries close up in their old order, so the index of an entry behind a removed one
  // changes.
  for (const Kept& k : kept) {
    std::memcpy(output + pos, file + k.offset, k.length);
    pos += (static_cast<uint64_t>(k.length) + 7) & ~7ull;
  }
  // When nothing is kept, offset and size both become 0, which WalkCertificates reads as no table.
  FinishOutput(output, outputLength, dirAt, keptSize ? dir.VirtualAddress : 0,
               static_cast<uint32_t>(keptSize));
  return true;
}

uint64_t MvLdrLoadFileData(const char* path, uint64_t maxLength, uint8_t* buffer) {
  uint64_t size = 0;
  // A file longer than maxLength is refused whole, not cut. The result 0 stands for a failure and
  // for an empty file alike.
  if (MvLdrHlp::OsFileGetSize(path, size) != 0 || size > maxLength) return 0;
  MvLdrHlp::FileHandle f;
  if (MvLdrHlp::OsFileOpen(path, 1, f) != 0) return 0;
  size_t read = 0;
  uint32_t status = MvLdrHlp::OsFileRead(f, buffer, size, read);
  MvLdrHlp::OsFileClose(f);
  return status == 0 ? read : 0;
}

// Opening with mode 2 empties an existing file before the write. The result is the number of bytes
// written, so the caller compares it with length.
uint64_t MvLdrStoreFileData(const char* path, uint64_t length, const uint8_t* data) {
  MvLdrHlp::FileHandle f;
  if (MvLdrHlp::OsFileOpen(path, 2, f) != 0) return 0;
  size_t written = 0;
  uint32_t status = MvLdrHlp::OsFileWrite(f, data, length, written);
  MvLdrHlp::OsFileClose(f);
  return status == 0 ? written : 0;
}
