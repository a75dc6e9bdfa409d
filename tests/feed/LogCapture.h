// Collects the lines the program logs while a test runs.
#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/win/sync.h"

class LogCapture {
 public:
  explicit LogCapture(int level = orvlog::kTrace) : m_previous(orvlog::GetLevel()) {
    orvlog::SetLevel(level);  // also sets log4cplus up on first use
    m_appender = log4cplus::SharedAppenderPtr(new Appender(this));
    m_appender->setName(LOG4CPLUS_TEXT("capture"));
    log4cplus::Logger::getRoot().addAppender(m_appender);
  }
  // The appender holds a raw pointer to this object, so it is removed before anything else; after
  // that, no logged line can reach a destroyed owner.
  ~LogCapture() {
    log4cplus::Logger::getRoot().removeAppender(m_appender);
    orvlog::SetLevel(m_previous);
  }

  // Returns a copy taken under the lock, so Contains and Count scan a snapshot while the logging
  // thread keeps appending.
  std::vector<std::string> Lines() const {
    orv::MutexLock l(m_mutex);
    return m_lines;
  }
  bool Contains(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Called on the logging thread for every line, after it is kept.
  std::function<void(const std::string&)> onLine;

  void Clear() {
    orv::MutexLock l(m_mutex);
    m_lines.clear();
  }

 private:
  class Appender : public log4cplus::Appender {
   public:
    explicit Appender(LogCapture* owner) : m_owner(owner) {}
    ~Appender() override { destructorImpl(); }
    void close() override {}

   protected:
    // Keeps only the message text, not the level or the logger. The lock is released before onLine
    // runs, so a callback that calls Lines does not try to take the mutex while it is still held.
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
      {
        orv::MutexLock l(m_owner->m_mutex);
        m_owner->m_lines.push_back(event.getMessage());
      }
      if (m_owner->onLine) m_owner->onLine(event.getMessage());
    }

   private:
    LogCapture* m_owner;
  };

  mutable orv::Mutex m_mutex;
  std::vector<std::string> m_lines ORV_GUARDED_BY(m_mutex);
  log4cplus::SharedAppenderPtr m_appender;
  int m_previous;
};
