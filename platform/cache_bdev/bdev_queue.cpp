#include "bdev_queue.h"

namespace cache_bdev
{

struct pump_queue_ops {
	static pump_queue *of(zuq_queue_t q)
	{
		return static_cast<pump_queue *>(zuq_queue_get_priv(q));
	}

	static void kick(zuq_queue_t q) { of(q)->counters.kicks++; }

	static void kick_sync(zuq_queue_t q)
	{
		pump_queue *p = of(q);

		p->counters.sync_kicks++;
		if (p->mode_ == pump_queue::sync_mode::inline_)
			p->run();
	}

	static void stop(zuq_queue_t q) { of(q)->counters.stops++; }

	static constexpr zuq_queue_ops with_sync = {kick, kick_sync, stop};
	static constexpr zuq_queue_ops without_sync = {kick, nullptr, stop};
};

pump_queue::~pump_queue()
{
	put();
}

int pump_queue::create(zuq_cache_t cache, sync_mode mode)
{
	zuq_queue_t q;
	int result;

	mode_ = mode;
	result = zuq_queue_create(cache, &q,
	                          mode == sync_mode::none ? &pump_queue_ops::without_sync
	                                                  : &pump_queue_ops::with_sync);
	if (result)
		return result;

	zuq_queue_set_priv(q, this);
	queue = q;
	held_ = true;
	return 0;
}

void pump_queue::put()
{
	if (!held_)
		return;
	held_ = false;
	zuq_queue_put(queue);
}

bool pump_queue::run_one()
{
	if (!zuq_queue_pending_io(queue))
		return false;
	zuq_queue_run_single(queue);
	return true;
}

unsigned pump_queue::run()
{
	unsigned n = 0;

	while (run_one())
		n++;
	return n;
}

struct thread_queue_ops {
	static thread_queue *of(zuq_queue_t q)
	{
		return static_cast<thread_queue *>(zuq_queue_get_priv(q));
	}

	static void kick(zuq_queue_t q)
	{
		thread_queue *t = of(q);

		t->counters.kicks++;
		t->kick();
	}

	/* The pushing thread drains the queue itself. */
	static void kick_sync(zuq_queue_t q)
	{
		of(q)->counters.sync_kicks++;
		while (zuq_queue_pending_io(q))
			zuq_queue_run_single(q);
	}

	static void stop(zuq_queue_t q)
	{
		thread_queue *t = of(q);

		t->counters.stops++;
		t->stop();
	}

	static constexpr zuq_queue_ops with_sync = {kick, kick_sync, stop};
	static constexpr zuq_queue_ops without_sync = {kick, nullptr, stop};
};

thread_queue::~thread_queue()
{
	put();
	{
		/* The engine may hold the queue a little longer (a push puts its
		 * own reference after the kick): its last put calls stop() on
		 * this object, which must outlive that. Runners serve meanwhile. */
		std::unique_lock<std::mutex> lock(mutex_);
		cv_.wait(lock, [&] { return stopped_ || !queue; });
		stopping_ = true;
	}
	cv_.notify_all();
	/* Only here are the runners joined, so no two threads join one. */
	for (auto &t : runners_) {
		if (t.joinable())
			t.join();
	}
}

int thread_queue::create(zuq_cache_t cache, unsigned runners, bool sync_inline)
{
	zuq_queue_t q;
	int result;

	result = zuq_queue_create(cache, &q,
	                          sync_inline ? &thread_queue_ops::with_sync
	                                      : &thread_queue_ops::without_sync);
	if (result)
		return result;

	zuq_queue_set_priv(q, this);
	queue = q;
	held_ = true;
	for (unsigned i = 0; i < runners; i++)
		runners_.emplace_back([this] { runner(); });
	return 0;
}

void thread_queue::put()
{
	if (!held_)
		return;
	held_ = false;
	zuq_queue_put(queue);
}

void thread_queue::kick()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		generation_++;
	}
	cv_.notify_all();
}

/* A kick after the last look at the queue bumps the generation, so no
 * request is left waiting while the runners sleep. A runner counts as busy
 * from its look at stopping_ until it lets go of the queue. */
void thread_queue::runner()
{
	uint64_t seen = 0;

	for (;;) {
		{
			std::unique_lock<std::mutex> lock(mutex_);
			cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
			if (stopping_)
				return;
			seen = generation_;
			busy_++;
		}

		while (zuq_queue_pending_io(queue)) {
			zuq_queue_run_single(queue);

			/* The queue may be gone now, stopped from this very
			 * run: look at nothing but our own state. */
			std::lock_guard<std::mutex> lock(mutex_);
			if (stopping_) {
				busy_--;
				cv_.notify_all();
				return;
			}
		}

		std::lock_guard<std::mutex> lock(mutex_);
		busy_--;
		cv_.notify_all();
	}
}

/* The queue's memory goes once stop returns: wait until every runner has
 * let go of it, except the calling one, which returns straight after. */
void thread_queue::stop()
{
	unsigned self = 0;

	for (auto &t : runners_)
		self += t.get_id() == std::this_thread::get_id();

	std::unique_lock<std::mutex> lock(mutex_);
	stopping_ = true;
	cv_.notify_all();
	cv_.wait(lock, [&] { return busy_ == self; });
	stopped_ = true;
	cv_.notify_all();
}

} // namespace cache_bdev
