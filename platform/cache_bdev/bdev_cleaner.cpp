/*
 * Runs each cache's cleaner, either on a timer thread or on demand. A registry keyed by cache
 * holds the queue and mode, which the cleaner's init reads to build a driver and store it beside
 * them, until stop erases the entry. A run starts in run_once or thread_main, calls
 * zuq_cleaner_run with no driver lock held, and finishes in end, which sets the next due time. One
 * mutex guards the registry, and each driver has its own for its run state.
 */
#include "bdev_cleaner.h"

#include <cerrno>
#include <map>
#include <new>

namespace cache_bdev
{

namespace
{

struct cleaner_config {
	zuq_queue_t queue = nullptr;
	cleaner_mode mode = cleaner_mode::manual;
	cleaner_driver *driver = nullptr;
};

std::mutex g_registry_mutex;
std::map<zuq_cache_t, cleaner_config> g_registry;

int cleaner_init(zuq_cleaner_t cleaner)
{
	zuq_cache_t cache = zuq_cleaner_get_cache(cleaner);
	cleaner_config config;

	{
		std::lock_guard<std::mutex> g(g_registry_mutex);
		auto it = g_registry.find(cache);
		if (it != g_registry.end())
			config = it->second;
	}

	auto *driver = new (std::nothrow) cleaner_driver(cleaner, config.queue, config.mode);
	if (!driver)
		return -ENOMEM;

	{
		std::lock_guard<std::mutex> g(g_registry_mutex);
		// Indexing creates the entry for a cache that was never configured, so that kicks and stop
		// can still find its driver.
		g_registry[cache].driver = driver;
	}
	return 0;
}

/* Found by its cache: the cleaner's private pointer is the driver's only
 * while the driver owns the completion. */
cleaner_driver *driver_of(zuq_cleaner_t cleaner)
{
	std::lock_guard<std::mutex> g(g_registry_mutex);
	auto it = g_registry.find(zuq_cleaner_get_cache(cleaner));

	return it == g_registry.end() ? nullptr : it->second.driver;
}

void cleaner_kick(zuq_cleaner_t cleaner)
{
	cleaner_driver *driver = driver_of(cleaner);

	if (driver)
		driver->kick();
}

/* The configuration lives for one attach or load: a later cache may get
 * the same address. */
void cleaner_stop(zuq_cleaner_t cleaner)
{
	// Looked up before the erase, which drops the registry's pointer to it.
	cleaner_driver *driver = driver_of(cleaner);

	{
		std::lock_guard<std::mutex> g(g_registry_mutex);
		g_registry.erase(zuq_cleaner_get_cache(cleaner));
	}
	/* First: a run ends after the engine let go of the management lock
	 * that the stop holds, and its end still needs the driver. */
	delete driver;
	if (driver)
		zuq_cleaner_set_priv(cleaner, nullptr);
}

constexpr zuq_cleaner_ops g_cleaner_ops = {
        .init = cleaner_init,
        .kick = cleaner_kick,
        .stop = cleaner_stop,
};

} // namespace

void cleaner_configure(zuq_cache_t cache, zuq_queue_t queue, cleaner_mode mode)
{
	std::lock_guard<std::mutex> g(g_registry_mutex);
	// Changes only these two fields and leaves the driver pointer alone; a driver that already
	// exists keeps the queue and mode it was built with.
	cleaner_config &config = g_registry[cache];

	config.queue = queue;
	config.mode = mode;
}

void cleaner_unconfigure(zuq_cache_t cache)
{
	std::lock_guard<std::mutex> g(g_registry_mutex);
	g_registry.erase(cache);
}

// The first timer run is due at once, without a kick. The private pointer and completion are set
// before the thread starts because its first run already needs them. Timer mode without a queue
// starts no thread.
cleaner_driver::cleaner_driver(zuq_cleaner_t cleaner, zuq_queue_t queue, cleaner_mode mode)
    : cleaner_(cleaner), queue_(queue), mode_(mode), due_(std::chrono::steady_clock::now())
{
	zuq_cleaner_set_priv(cleaner, this);
	zuq_cleaner_set_cmpl(cleaner, end);
	if (mode_ == cleaner_mode::timer && queue_)
		thread_ = std::thread([this] { thread_main(); });
}

cleaner_driver::~cleaner_driver()
{
	{
		std::unique_lock<std::mutex> lk(mutex_);
		stopping_ = true;
		/* A run's completion comes after the engine let go of the
		 * management lock that the stop holds: let it finish. */
		cv_.wait(lk, [this] { return !in_run_; });
		// Wakes a timer thread that sleeps without a deadline; otherwise the join below would
		// never return.
		cv_.notify_all();
	}
	if (thread_.joinable())
		thread_.join();
}

cleaner_driver *cleaner_driver::of(zuq_cache_t cache)
{
	std::lock_guard<std::mutex> g(g_registry_mutex);
	auto it = g_registry.find(cache);

	return it == g_registry.end() ? nullptr : it->second.driver;
}

const zuq_cleaner_ops &cleaner_driver::ops()
{
	return g_cleaner_ops;
}

void cleaner_driver::end(zuq_cleaner_t cleaner, uint32_t interval)
{
	auto *self = static_cast<cleaner_driver *>(zuq_cleaner_get_priv(cleaner));
	std::lock_guard<std::mutex> g(self->mutex_);

	self->last_interval_ = interval;
	self->completions_++;
	self->in_run_ = false;
	// The marker must not be added as a duration: 0xffffffff milliseconds would schedule a run in
	// about 49.7 days.
	if (interval == no_further_run)
		self->due_ = std::chrono::steady_clock::time_point::max();
	else
		self->due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
	self->cv_.notify_all();
}

void cleaner_driver::run_once(zuq_queue_t queue)
{
	{
		std::lock_guard<std::mutex> g(mutex_);
		// Set before the call, since the completion may arrive before zuq_cleaner_run returns;
		// setting it afterwards would leave the destructor waiting for a run that has already
		// ended.
		in_run_ = true;
		kicked_ = false;
		runs_++;
	}
	zuq_cleaner_run(cleaner_, queue ? queue : queue_);
}

// Kicks that arrive before the next run merge into one run, though kicks_ counts each. A kick
// during a run stays set, because the flag is cleared only when a run starts, and so causes
// another.
void cleaner_driver::kick()
{
	std::lock_guard<std::mutex> g(mutex_);

	kicked_ = true;
	kicks_++;
	cv_.notify_all();
}

void cleaner_driver::thread_main()
{
	std::unique_lock<std::mutex> lk(mutex_);

	while (!stopping_) {
		if (!kicked_ && std::chrono::steady_clock::now() < due_) {
			// A due time of max means no deadline: only a notification, such as a kick or the
			// destructor's, ends this wait. The loop then checks all conditions again, which also
			// covers spurious wakeups.
			if (due_ == std::chrono::steady_clock::time_point::max())
				cv_.wait(lk);
			else
				cv_.wait_until(lk, due_);
			continue;
		}

		kicked_ = false;
		in_run_ = true;
		runs_++;
		// end and kick take this mutex, possibly from inside the call.
		lk.unlock();
		zuq_cleaner_run(cleaner_, queue_);
		lk.lock();
		// The call may return before the run completes. Until end updates due_, the old time is
		// still in the past and the loop would start a second run.
		cv_.wait(lk, [this] { return !in_run_; });
	}
}

uint64_t cleaner_driver::runs() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return runs_;
}

uint64_t cleaner_driver::completions() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return completions_;
}

uint64_t cleaner_driver::kicks() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return kicks_;
}

uint32_t cleaner_driver::last_interval() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return last_interval_;
}

bool cleaner_driver::kicked() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return kicked_;
}

bool cleaner_driver::wait_for_interval(uint32_t interval, std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lk(mutex_);
	// Only completions after this point count: if 5 were seen on entry, the sixth or a later one
	// must report the interval.
	uint64_t seen = completions_;

	return cv_.wait_for(lk, timeout, [&] {
		return completions_ > seen && last_interval_ == interval && !in_run_;
	});
}

} // namespace cache_bdev
