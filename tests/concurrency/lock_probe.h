/* Helpers for the lock tests: hold a lock on a thread of its own, watch a
 * waiter block and go on, and probe a lock's state without blocking. */
#ifndef CONCURRENCY_LOCK_PROBE_H
#define CONCURRENCY_LOCK_PROBE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "concurrency/zuq_rwsem_split.h"
#include "zuq_env.h"

/* Long enough for a waiter that is not blocked to get through. */
constexpr auto still_waiting_grace = std::chrono::milliseconds(30);
/* A waiter released must get through well within this. */
constexpr auto done_deadline = std::chrono::seconds(20);

/* Takes a lock on a thread of its own and releases it there on release():
 * some locks must be released by the thread that took them. */
class Holder
{
      public:
	Holder(std::function<void()> take, std::function<void()> give)
	    : give_(std::move(give)), thread_([this, take = std::move(take)] {
		      take();
		      set(state_, 1);
		      wait_for(state_, 2);
		      give_();
	      })
	{
		wait_for(state_, 1);
	}

	~Holder() { release(); }

	void release()
	{
		if (thread_.joinable()) {
			set(state_, 2);
			thread_.join();
		}
	}

      private:
	void set(int &s, int v)
	{
		std::lock_guard<std::mutex> g(m_);
		s = v;
		cv_.notify_all();
	}
	void wait_for(int &s, int v)
	{
		std::unique_lock<std::mutex> g(m_);
		cv_.wait(g, [&] { return s >= v; });
	}

	std::mutex m_;
	std::condition_variable cv_;
	int state_ = 0;
	std::function<void()> give_;
	std::thread thread_;
};

/* Runs a lock that is expected to block; the test checks that it still
 * waits, frees the way, then waits until it got through. */
class Blocked
{
      public:
	Blocked(std::function<void()> take, std::function<void()> give)
	    : thread_([this, take = std::move(take), give = std::move(give)] {
		      take();
		      {
			      std::lock_guard<std::mutex> g(m_);
			      got_ = true;
		      }
		      cv_.notify_all();
		      give();
	      })
	{
	}

	~Blocked()
	{
		if (thread_.joinable())
			thread_.join();
	}

	bool still_waiting()
	{
		std::unique_lock<std::mutex> g(m_);
		return !cv_.wait_for(g, still_waiting_grace, [&] { return got_; });
	}

	void wait_done()
	{
		std::unique_lock<std::mutex> g(m_);
		if (!cv_.wait_for(g, done_deadline, [&] { return got_; })) {
			ADD_FAILURE() << "waiter never got through";
			std::abort();
		}
		g.unlock();
		thread_.join();
	}

      private:
	std::mutex m_;
	std::condition_variable cv_;
	bool got_ = false;
	std::thread thread_;
};

template <typename F> auto run_on_other_thread(F f)
{
	return std::async(std::launch::async, f).get();
}

inline bool rwsem_free_for_write(env_rwsem *s)
{
	return run_on_other_thread([s] {
		if (env_rwsem_down_write_trylock(s))
			return false;
		env_rwsem_up_write(s);
		return true;
	});
}

inline bool rwsem_free_for_read(env_rwsem *s)
{
	return run_on_other_thread([s] {
		if (env_rwsem_down_read_trylock(s))
			return false;
		env_rwsem_up_read(s);
		return true;
	});
}

inline bool rwlock_free_for_write(env_rwlock *l)
{
	return run_on_other_thread([l] {
		if (pthread_rwlock_trywrlock(&l->lock))
			return false;
		pthread_rwlock_unlock(&l->lock);
		return true;
	});
}

inline bool rwsem_free_for_write(zuq_rwsem_split *s)
{
	return run_on_other_thread([s] {
		if (zuq_rwsem_split_down_write_trylock(s))
			return false;
		zuq_rwsem_split_up_write(s);
		return true;
	});
}

inline bool rwlock_free_for_read(env_rwlock *l)
{
	return run_on_other_thread([l] {
		if (pthread_rwlock_tryrdlock(&l->lock))
			return false;
		pthread_rwlock_unlock(&l->lock);
		return true;
	});
}

#endif
