// CMvUserSrvQueueImpl: the controller side of the semaphore-kind user-server channel. It forks
// the program with its base name as the only argument, waits for the child's response semaphore
// (created last by the child's queue), then carries each message: word 0 of the shared memory and
// a post of the request semaphore, answered by word 1 and a post of the response semaphore.
// Every wait is bounded; a child that hangs is killed and the queue closed.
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
  uint32_t m_openLimit = 20000;
  uint32_t m_longLimit = 120000;  // answers to init and start
  uint32_t m_shortLimit = 20000;  // every other answer

 private:
  bool IsOpen() const { return m_res != nullptr; }
  bool OpenQueue(uint32_t limitMs);
  void CloseQueue();
  void KillChild();
  bool ChildEnded();
  // The answer to message id within limitMs.
  HRESULT WaitForAnswer(unsigned id, uint32_t limitMs);

  sem_t* m_req = nullptr;
  sem_t* m_res = nullptr;
  pid_t m_pid = -1;
  int m_shm = -1;
  volatile uint32_t* m_map = nullptr;
  bool m_startPending = false;
  std::string m_path;
};
