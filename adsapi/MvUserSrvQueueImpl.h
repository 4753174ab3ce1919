// CMvUserSrvQueueImpl: the controller side of the semaphore-kind user-server channel. It forks
// the program with its base name as the only argument, waits for the child's response semaphore
// (created last by the child's queue), then carries each message: word 0 of the shared memory and
// a post of the request semaphore, answered by word 1 and a post of the response semaphore.
// Every wait is bounded; a child that hangs is killed and the queue closed. An init or start
// answer that comes too late stays owed: it is collected (and discarded) before the next message
// goes out, so that every answer taken belongs to the message just sent.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <string>

#include "adsapi/MvUserSrv.h"

class CMvUserSrvQueueImpl : public CMvUserSrvImpl {
 public:
  explicit CMvUserSrvQueueImpl(const char* path);
  ~CMvUserSrvQueueImpl() override;

  HRESULT SendMessageToServer(unsigned id) override;
  HRESULT Initialize() override;
  HRESULT StartProcess(const char* startParam, const char* workDir) override;
  const char* GetName() override { return m_path.c_str(); }

  // Limits (ms); members so that tests can shorten them.
  uint32_t m_openLimit;
  uint32_t m_longLimit;   // answers to init and start
  uint32_t m_shortLimit;  // every other answer
  // The limits of controllers created from now on (20000, 120000 and 20000 ms unless a test
  // shortens them).
  static void SetDefaultLimits(uint32_t openMs, uint32_t longMs, uint32_t shortMs);

 private:
  enum class Answer { Taken, TimedOut, ChildEnded };
  bool IsOpen() const { return m_res != nullptr; }
  bool OpenQueue(uint32_t limitMs);
  void CloseQueue();
  void KillChild();
  bool ChildEnded();
  // Takes the next answer within limitMs; `result` is word 1 (E_FAIL after a failed wait).
  Answer TakeAnswer(uint32_t limitMs, HRESULT& result);
  // The answer to message id within limitMs, with the time-out handling of that message.
  HRESULT WaitForAnswer(unsigned id, uint32_t limitMs);
  // Collects the answer still owed for an earlier message; on failure the child is killed, the
  // queue closed and the error returned.
  HRESULT CollectOwedAnswer();

  sem_t* m_req = nullptr;
  sem_t* m_res = nullptr;
  pid_t m_pid = -1;
  int m_shm = -1;
  volatile uint32_t* m_map = nullptr;
  unsigned m_owedAnswer = 0;  // message whose answer came too late (init or start), else 0
  std::string m_path;
};
