// CAdsPtrArray: the growable array of untyped pointers in which the symbol and watch server keeps
// its watch clients and handle records. It grows in steps, keeps unused slots zero and does not
// own the objects its elements point to. Its critical section guards every element store, every
// block swap and every element read, so a reader never sees a block that a growing thread has
// freed; callers that change the array from several threads still serialise those changes.
#pragma once

#include "platform/OsUserBase.h"

class CAdsPtrArray {
 public:
  CAdsPtrArray();
  ~CAdsPtrArray();
  CAdsPtrArray(const CAdsPtrArray&) = delete;
  CAdsPtrArray& operator=(const CAdsPtrArray&) = delete;

  // Sets the element count; growBy -1 keeps the grow step (0 = automatic). False when memory for
  // a larger block cannot be had (the array is then unchanged).
  bool SetSize(int count, int growBy = -1);
  int GetSize() const { return m_nSize; }
  int NextFree() const { return m_nSize; }

  // The element, or null for an index outside the array.
  void* GetAt(int index);
  // 0 for an index outside the array, else stores the element and returns 1.
  int SetAt(int index, void* element);
  // Grows the array to index + 1 when needed, then stores.
  void SetAtGrow(int index, void* element);
  // Opens a gap of count slots at index (beyond the end: grows to index + count) filled with
  // element.
  void InsertAt(int index, void* element, int count = 1);
  // Inserts all elements of other at index, in their order.
  void InsertAt(int index, CAdsPtrArray* other);
  // Removes count elements at index and closes the gap (clamped to the array).
  void RemoveAt(int index, int count = 1);
  // Appends the other array's elements; returns the old count.
  int Append(const CAdsPtrArray& other);
  // Makes the array an element copy of other.
  void Copy(const CAdsPtrArray& other);
  // Shrinks the block to exactly the element count.
  void FreeExtra();

  // A strdup of a non-empty text; for null or "" a null pointer, or a new "" when emptyCopy is
  // set. The caller frees the result with free().
  static char* CopyStringInternal(const char* text, bool emptyCopy);

 protected:
  void SwapBlock(void** block, int maxSize);

  void** m_pData;
  int m_nSize;
  int m_nMaxSize;
  int m_nGrowBy;
  // Guards the element block and the count: element access against a block swapped by growth.
  mutable OS_USER_CRITICAL_SECTION m_cs;
};
