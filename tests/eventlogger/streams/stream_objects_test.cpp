// Stream objects: reference counting, interface lookup and the GUID text helper.
#include <gtest/gtest.h>

#include "StreamTestUtil.h"
#include "eventlogger/streams/MvBinaryStreamReader.h"
#include "eventlogger/streams/MvJsonStreamReader.h"
#include "eventlogger/base/StringHelpers.h"

using namespace MvEventLoggerCommon;

namespace {

// Lives outside the object because the test has to ask about destruction after the memory is gone.
bool g_destroyed = false;
// Passes through the virtual destructor, so the flag is set even when the base class deletes the
// object through its own pointer.
struct CountedReader : MvBinaryStreamReader {
  CountedReader() : MvBinaryStreamReader("", 0) {}
  ~CountedReader() override { g_destroyed = true; }
};

}  // namespace

TEST(StreamObjects, ReferenceCounting) {
  g_destroyed = false;
  // A new object starts with no references: the first MvAddRef returns 1. It has to come from new,
  // since the MvRelease that reaches 0 destroys it.
  auto* r = new CountedReader;
  EXPECT_EQ(r->MvAddRef(), 1u);
  EXPECT_EQ(r->MvAddRef(), 2u);
  EXPECT_EQ(r->MvRelease(), 1u);
  EXPECT_FALSE(g_destroyed);
  EXPECT_EQ(r->MvRelease(), 0u);
  EXPECT_TRUE(g_destroyed);
}

TEST(StreamObjects, EachAnswersItsOwnInterfaceOnly) {
  SerializedStream* rec = new SerializedStream(16);
  MvStreamBuffer<uint32_t> buffer(rec, 0);
  // The four readers and writers are on the heap, while the buffer is a local variable; the
  // release step below depends on that difference.
  IMvUnknown* objects[] = {new MvBinaryStreamReader("", 0), new MvJsonStreamReader("{}"),
                           new MvJsonStreamWriter(&buffer),
                           new MvBinaryStreamWriter<MvStreamBuffer<uint32_t>>(&buffer), &buffer};
  const _GUID* iids[] = {&IID_IMvStreamReader, &IID_IMvStreamReader, &IID_IMvStreamWriter,
                         &IID_IMvStreamWriter, &IID_IMvStreamBuffer};
  // Even IID_IMvUnknown is refused, so callers must ask for the exact interface.
  const _GUID* others[] = {&IID_IMvUnknown, &IID_IMvStreamSerializable, &IID_IMvStreamBuffer,
                           &IID_IMvStreamReader};
  for (size_t i = 0; i < std::size(objects); ++i) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(objects[i]->MvQueryInterface(*iids[i], &out), 0);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(objects[i]->MvAddRef(), 2u);  // one from the lookup
    for (const _GUID* other : others) {
      if (GuidEquals(*other, *iids[i])) continue;
      // Starts non-null so that the null check proves a failed lookup clears the pointer.
      void* none = reinterpret_cast<void*>(1);
      EXPECT_EQ(objects[i]->MvQueryInterface(*other, &none), static_cast<int32_t>(0x9811071A));
      EXPECT_EQ(none, nullptr);
    }
    // Two releases match the lookup and the MvAddRef above. The local buffer is skipped because it
    // must not be destroyed by its count.
    if (objects[i] != &buffer) {
      objects[i]->MvRelease();
      objects[i]->MvRelease();  // destroys it
    }
  }
  delete rec;
}

TEST(StreamObjects, GuidToString) {
  EXPECT_EQ(StringHelpers::GuidToString(MvTest::kGuid, StringHelpers::Upper),
            "{0CE05B06-7004-4B2E-9849-A9DE40B03EAA}");
  EXPECT_EQ(StringHelpers::GuidToString(MvTest::kGuid, StringHelpers::Lower),
            "{0ce05b06-7004-4b2e-9849-a9de40b03eaa}");
  // A case value that is neither Upper nor Lower gives lower-case digits.
  EXPECT_EQ(StringHelpers::GuidToString(MvTest::kGuid, static_cast<StringHelpers::E_Case>(7)),
            "{0ce05b06-7004-4b2e-9849-a9de40b03eaa}");
  EXPECT_EQ(StringHelpers::GuidToString(_GUID{}, StringHelpers::Upper),
            "{00000000-0000-0000-0000-000000000000}");
}
