// Reading and checking a PE image file before the loader maps it: the whole file in one buffer,
// the optional decryption and verification hooks, DOS and NT signatures, machine, optional-header
// magic, the bounds of the section table and certificate table, and the PE checksum. Also the
// certificate table readers and the byte ranges that a signature covers.
#pragma once

#include <cstdint>

// Hooks a caller may hand to the checks (the daemon hands none).
class IMvFileDecrypt {
 public:
  virtual ~IMvFileDecrypt() = default;
  // 0 when the image must be decrypted.
  virtual int IsPlain(const uint8_t* image, uint64_t size) = 0;
  virtual uint32_t GetDecryptedSize(const uint8_t* image, uint64_t size, uint64_t* needed) = 0;
  // outputSize: capacity in, used length out.
  virtual uint32_t Decrypt(const uint8_t* image, uint64_t size, uint8_t* output,
                           uint64_t* outputSize) = 0;
  // Non-zero selects the digest check, 0 the certificate check.
  virtual int IsDigestMode() = 0;
  virtual uint32_t CheckSignature(const uint8_t* const* ranges, const uint32_t* lengths,
                                  uint32_t count, const uint8_t* certificate, uint32_t length) = 0;
  virtual uint32_t CheckTrust(const uint8_t* certificate, uint32_t length, const char* path) = 0;
};

class IMvComDecryptHelper {
 public:
  virtual ~IMvComDecryptHelper() = default;
  virtual void Reserved() {}
  // 32-byte digest of the image; 0 on success.
  virtual uint32_t Digest(const uint8_t* image, uint64_t size, uint8_t digest[32]) = 0;
};

// The whole file, decrypted and verified; null with the status on failure. *size gets its size.
uint8_t* CreateRamImageFromFile(const char* path, uint32_t& status, IMvFileDecrypt* decrypt,
                                IMvComDecryptHelper* helper, const uint8_t* expectedDigest,
                                uint64_t* size);
uint8_t* MvLdrLoadImage(const char* path, uint32_t& status, uint64_t* size);
void MvLdrFreeImage(uint8_t* image);

uint32_t MvLdrVerifyPeImage(const char* path, const uint8_t* image, uint64_t size,
                            IMvFileDecrypt* decrypt, IMvComDecryptHelper* helper,
                            const uint8_t* expectedDigest);
uint32_t MvLdrDecryptPeImage(uint8_t* image, uint8_t*& imageOut, uint64_t& size,
                             IMvFileDecrypt* decrypt);
// The checksum over the file with the stored CheckSum counted as 0 (folded one's-complement sum
// of 16-bit words plus the size); 0 when the headers do not allow it.
uint32_t MvLdrComputePEChecksum(const uint8_t* image, uint64_t size);
bool MvLdrVerifyPEChecksum(const uint8_t* image, uint64_t size);

bool MvLdrQueryHashDataAndSize(const uint8_t* image, uint64_t size, uint64_t starts[],
                               uint64_t lengths[], uint32_t& count);
bool MvLdrEnumerateCertificates(const uint8_t* image, uint16_t type, uint32_t& count,
                                uint32_t indices[], uint32_t capacity, uint64_t fileSize);
bool MvLdrGetCertificateData(const uint8_t* image, uint32_t index, uint8_t* buffer,
                             uint32_t& length, uint64_t fileSize);

// Appends a certificate entry to the file's certificate table (creating one at the file length
// rounded up to 8): outputLength gets the new file length; with room in output, the new file
// with the directory entry and the CheckSum rewritten.
bool MvLdrAddCertificate(const uint8_t* file, uint64_t fileLength, const uint8_t* certificate,
                         uint8_t* output, uint64_t outputCapacity, uint64_t& outputLength);
// Drops the entries of the type (0xFF: all) from the certificate table the same way.
bool MvLdrRemoveCertificate(const uint8_t* file, uint64_t fileLength, uint16_t type,
                            uint8_t* output, uint64_t outputCapacity, uint64_t& outputLength,
                            uint32_t* removed);

// Whole-file access: the number of bytes read (0 when the file is larger than maxLength) or
// written.
uint64_t MvLdrLoadFileData(const char* path, uint64_t maxLength, uint8_t* buffer);
uint64_t MvLdrStoreFileData(const char* path, uint64_t length, const uint8_t* data);

// Text of a loader status.
const char* MvLdrGetErrorText(uint32_t status);
