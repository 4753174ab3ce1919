// The growable pointer array.
#include "ams/watch/AdsPtrArray.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Holds the array's critical section for one scope.
class Lock {
 public:
  // InsertAt and others hold this lock while SetSize takes it again, so the section must let its
  // owning thread re-enter.
  explicit Lock(OS_USER_CRITICAL_SECTION* cs) : m_cs(cs) { OsUserEnterCriticalSection(m_cs); }
  ~Lock() { OsUserLeaveCriticalSection(m_cs); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  OS_USER_CRITICAL_SECTION* m_cs;
};

}  // namespace

CAdsPtrArray::CAdsPtrArray() : m_pData(nullptr), m_nSize(0), m_nMaxSize(0), m_nGrowBy(0) {
  OsUserInitializeCriticalSection(&m_cs);
}

CAdsPtrArray::~CAdsPtrArray() {
  std::free(m_pData);
  OsUserDeleteCriticalSection(&m_cs);
}

// Replaces the block under the lock and frees the old one after the lock is released.
void CAdsPtrArray::SwapBlock(void** block, int maxSize) {
  void** old;
  {
    Lock l(&m_cs);
    old = m_pData;
    m_pData = block;
    m_nMaxSize = maxSize;
  }
  std::free(old);
}

// Takes one of four ways: drop the block, allocate it for the first time, replace it by a larger
// one, or change the count in place. A new growBy is stored even when the count is then refused.
bool CAdsPtrArray::SetSize(int count, int growBy) {
  if (growBy != -1) m_nGrowBy = growBy;
  if (count < 0) return false;
  if (count == 0) {
    SwapBlock(nullptr, 0);
    m_nSize = 0;
    return true;
  }
  if (m_pData == nullptr) {
    void** block = static_cast<void**>(std::calloc(static_cast<size_t>(count), sizeof(void*)));
    if (block == nullptr) return false;
    SwapBlock(block, count);
    m_nSize = count;
    return true;
  }
  if (count > m_nMaxSize) {
    int step = m_nGrowBy;
    if (step == 0) {
      // With 100 elements in a full block of 100, SetSize(101) takes step 12 and allocates 112
      // slots; a count beyond that sum is allocated exactly.
      step = m_nSize < 40 ? 4 : m_nSize / 8;
      if (step > 1024) step = 1024;
    }
    // Summed in 64 bits, because an int sum could overflow before the limit check below.
    long long want = static_cast<long long>(m_nMaxSize) + step;
    if (want < count) want = count;
    if (want > 0x7FFFFFFF) return false;
    int newMax = static_cast<int>(want);
    void** block = static_cast<void**>(std::calloc(static_cast<size_t>(newMax), sizeof(void*)));
    if (block == nullptr) return false;
    std::memcpy(block, m_pData, static_cast<size_t>(m_nSize) * sizeof(void*));
    SwapBlock(block, newMax);
    m_nSize = count;
    return true;
  }
  Lock l(&m_cs);
  // Shrinking leaves old pointers behind the count, so growing inside the block must clear them or
  // they would reappear as elements.
  if (count > m_nSize)
    std::memset(m_pData + m_nSize, 0, static_cast<size_t>(count - m_nSize) * sizeof(void*));
  m_nSize = count;
  return true;
}

void* CAdsPtrArray::GetAt(int index) {
  Lock l(&m_cs);
  if (index < 0 || index >= m_nSize) return nullptr;
  return m_pData[index];
}

int CAdsPtrArray::SetAt(int index, void* element) {
  Lock l(&m_cs);
  if (index < 0 || index >= m_nSize) return 0;
  m_pData[index] = element;
  return 1;
}

void CAdsPtrArray::SetAtGrow(int index, void* element) {
  if (index < 0) return;
  Lock l(&m_cs);
  if (index >= m_nSize && !SetSize(index + 1)) return;
  m_pData[index] = element;
}

void CAdsPtrArray::InsertAt(int index, void* element, int count) {
  if (index < 0 || count <= 0) return;
  Lock l(&m_cs);
  int old = m_nSize;
  if (index >= old) {
    // Slots between the old count and index stay null: 3 elements, index 5 and count 2 give 7
    // elements, of which 3 and 4 are null.
    if (!SetSize(index + count)) return;
  } else {
    if (!SetSize(old + count)) return;
    std::memmove(m_pData + index + count, m_pData + index,
                 static_cast<size_t>(old - index) * sizeof(void*));
  }
  for (int i = 0; i < count; ++i) m_pData[index + i] = element;
}

void CAdsPtrArray::InsertAt(int index, CAdsPtrArray* other) {
  if (other == nullptr || index < 0) return;
  // The snapshot keeps this method from holding both arrays' locks at once and lets an array be
  // inserted into itself.
  std::vector<void*> items;
  {
    Lock lo(&other->m_cs);
    items.assign(other->m_pData, other->m_pData + other->m_nSize);
  }
  if (items.empty()) return;
  Lock l(&m_cs);
  InsertAt(index, items[0], static_cast<int>(items.size()));
  if (m_nSize < index + static_cast<int>(items.size())) return;  // no memory
  // The call above filled the gap with items[0], so only the later items remain to be stored.
  for (size_t i = 1; i < items.size(); ++i) m_pData[index + i] = items[i];
}

void CAdsPtrArray::RemoveAt(int index, int count) {
  Lock l(&m_cs);
  if (index < 0 || index >= m_nSize || count <= 0) return;
  if (count > m_nSize - index) count = m_nSize - index;
  // With 6 elements, removing 2 at index 1 gives tail 3: elements 3 to 5 move to 1 to 3, and slots
  // 4 and 5 are cleared.
  int tail = m_nSize - index - count;
  std::memmove(m_pData + index, m_pData + index + count, static_cast<size_t>(tail) * sizeof(void*));
  std::memset(m_pData + m_nSize - count, 0, static_cast<size_t>(count) * sizeof(void*));
  m_nSize -= count;
}

int CAdsPtrArray::Append(const CAdsPtrArray& other) {
  int old = m_nSize;
  std::vector<void*> items;
  {
    Lock lo(&other.m_cs);
    items.assign(other.m_pData, other.m_pData + other.m_nSize);
  }
  // The old count is the index of the first appended element; it is also the answer when nothing
  // was appended or memory ran out.
  if (items.empty()) return old;
  Lock l(&m_cs);
  if (!SetSize(old + static_cast<int>(items.size()))) return old;
  std::memcpy(m_pData + old, items.data(), items.size() * sizeof(void*));
  return old;
}

void CAdsPtrArray::Copy(const CAdsPtrArray& other) {
  if (&other == this) return;
  std::vector<void*> items;
  {
    Lock lo(&other.m_cs);
    items.assign(other.m_pData, other.m_pData + other.m_nSize);
  }
  Lock l(&m_cs);
  // An empty source makes SetSize free the block, which leaves nothing to copy into.
  if (!SetSize(static_cast<int>(items.size()))) return;
  if (!items.empty()) std::memcpy(m_pData, items.data(), items.size() * sizeof(void*));
}

void CAdsPtrArray::FreeExtra() {
  if (m_nSize == m_nMaxSize) return;
  void** block = nullptr;
  if (m_nSize > 0) {
    block = static_cast<void**>(std::malloc(static_cast<size_t>(m_nSize) * sizeof(void*)));
    if (block == nullptr) return;
    std::memcpy(block, m_pData, static_cast<size_t>(m_nSize) * sizeof(void*));
  }
  // For an empty array block is still null here, so the storage is released altogether.
  SwapBlock(block, m_nSize);
}

char* CAdsPtrArray::CopyStringInternal(const char* text, bool emptyCopy) {
  if (text == nullptr || *text == 0) return emptyCopy ? strdup("") : nullptr;
  return strdup(text);
}
