// RapidJSON's reader, document, writer and string buffer over a work stack of our own. RapidJSON
// 1.1's stack starts without a block and checks for room by adding the request to its null top
// pointer, which is undefined behaviour (and what UndefinedBehaviorSanitizer reports) on the first
// push of every parse or write. The stack below keeps the same interface but counts in sizes, so
// an empty stack never forms such a pointer; a failed allocation throws std::bad_alloc instead of
// writing through a null block. Use the types at the end of this file, never RapidJSON's default
// ones.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/internal/stack.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdlib>
#include <new>

// The allocator type that selects the stack below; it allocates as CrtAllocator does.
struct MvJsonStackAllocator : rapidjson::CrtAllocator {};

RAPIDJSON_NAMESPACE_BEGIN
namespace internal {

template <>
class Stack<MvJsonStackAllocator> {
 public:
  Stack(MvJsonStackAllocator* allocator, size_t capacity)
      : m_allocator(allocator), m_initial(capacity) {}
  ~Stack() { std::free(m_block); }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  Stack(Stack&& rhs) noexcept { Swap(rhs); }
  Stack& operator=(Stack&& rhs) noexcept {
    if (&rhs != this) {
      std::free(m_block);
      m_block = nullptr;
      m_size = m_capacity = 0;
      Swap(rhs);
    }
    return *this;
  }

  void Swap(Stack& rhs) noexcept {
    internal::Swap(m_allocator, rhs.m_allocator);
    internal::Swap(m_block, rhs.m_block);
    internal::Swap(m_size, rhs.m_size);
    internal::Swap(m_capacity, rhs.m_capacity);
    internal::Swap(m_initial, rhs.m_initial);
  }

  void Clear() { m_size = 0; }
  void ShrinkToFit() {
    if (m_size == 0) {
      std::free(m_block);
      m_block = nullptr;
      m_capacity = 0;
    } else {
      Resize(m_size);
    }
  }

  template <typename T>
  RAPIDJSON_FORCEINLINE void Reserve(size_t count = 1) {
    if (RAPIDJSON_UNLIKELY(m_capacity - m_size < sizeof(T) * count)) Expand(sizeof(T) * count);
  }
  template <typename T>
  RAPIDJSON_FORCEINLINE T* Push(size_t count = 1) {
    Reserve<T>(count);
    return PushUnsafe<T>(count);
  }
  template <typename T>
  RAPIDJSON_FORCEINLINE T* PushUnsafe(size_t count = 1) {
    T* p = reinterpret_cast<T*>(m_block + m_size);
    m_size += sizeof(T) * count;
    return p;
  }
  template <typename T>
  T* Pop(size_t count) {
    m_size -= sizeof(T) * count;
    return reinterpret_cast<T*>(m_block + m_size);
  }
  template <typename T>
  T* Top() {
    return reinterpret_cast<T*>(m_block + m_size - sizeof(T));
  }
  template <typename T>
  const T* Top() const {
    return reinterpret_cast<const T*>(m_block + m_size - sizeof(T));
  }
  template <typename T>
  T* End() {
    return reinterpret_cast<T*>(m_block + m_size);
  }
  template <typename T>
  const T* End() const {
    return reinterpret_cast<const T*>(m_block + m_size);
  }
  template <typename T>
  T* Bottom() {
    return reinterpret_cast<T*>(m_block);
  }
  template <typename T>
  const T* Bottom() const {
    return reinterpret_cast<const T*>(m_block);
  }

  bool HasAllocator() const { return m_allocator != nullptr; }
  MvJsonStackAllocator& GetAllocator() { return *m_allocator; }
  bool Empty() const { return m_size == 0; }
  size_t GetSize() const { return m_size; }
  size_t GetCapacity() const { return m_capacity; }

 private:
  void Expand(size_t more) {
    size_t cap = m_capacity == 0 ? m_initial : m_capacity + (m_capacity + 1) / 2;
    if (cap < m_size + more) cap = m_size + more;
    Resize(cap);
  }
  void Resize(size_t cap) {
    char* block = static_cast<char*>(std::realloc(m_block, cap == 0 ? 1 : cap));
    if (block == nullptr) throw std::bad_alloc();
    m_block = block;
    m_capacity = cap;
  }

  MvJsonStackAllocator* m_allocator = nullptr;
  char* m_block = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
  size_t m_initial = 0;
};

}  // namespace internal
RAPIDJSON_NAMESPACE_END

using MvJsonReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, MvJsonStackAllocator>;
using MvJsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                                  MvJsonStackAllocator>;
using MvJsonStringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, MvJsonStackAllocator>;
template <class OutputStream>
using MvJsonWriter =
    rapidjson::Writer<OutputStream, rapidjson::UTF8<>, rapidjson::UTF8<>, MvJsonStackAllocator>;
