/* Cache management: references to caches, the management lock and the
 * registry of a context's caches.
 *
 * The host holds a cache's management lock around every management call,
 * the write side for changes and the read side for queries; management
 * operations never take it themselves. */
#ifndef ZUQ_MNGT_H
#define ZUQ_MNGT_H

#include "zuq_cfg.h"
#include "zuq_def.h"
#include "zuq_types.h"
#include "zuq_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -ZUQ_ERR_CACHE_NOT_AVAIL once the cache is being removed. */
int zuq_mngt_cache_get(zuq_cache_t cache);

/* The last put frees the cache and drops its context reference. */
void zuq_mngt_cache_put(zuq_cache_t cache);

/* With error 0 the caller holds the side asked for and a cache reference,
 * both given back by the matching unlock; otherwise it holds neither. */
typedef void (*zuq_mngt_cache_lock_end_t)(zuq_cache_t cache, void *priv, int error);

/* cmpl is called exactly once: before the call returns when the lock is
 * free, else from the thread that releases it. Requests are granted in
 * arrival order, consecutive readers together. -ZUQ_ERR_CACHE_NOT_EXIST
 * for a cache that is being removed or stopped, -ZUQ_ERR_NO_LOCK when the
 * lock is torn down while the request waits, -ZUQ_ERR_NO_MEM. */
void zuq_mngt_cache_lock(zuq_cache_t cache, zuq_mngt_cache_lock_end_t cmpl, void *priv);
void zuq_mngt_cache_read_lock(zuq_cache_t cache, zuq_mngt_cache_lock_end_t cmpl, void *priv);

/* Never wait: 0 with the side and a reference held; -ZUQ_ERR_NO_LOCK when
 * it is held (for the read side also while a request waits);
 * -ZUQ_ERR_CACHE_NOT_EXIST for a cache that is being removed or stopped. */
int zuq_mngt_cache_trylock(zuq_cache_t cache);
int zuq_mngt_cache_read_trylock(zuq_cache_t cache);

void zuq_mngt_cache_unlock(zuq_cache_t cache);
void zuq_mngt_cache_read_unlock(zuq_cache_t cache);

/* Whether a reader or the writer holds the lock now; waiting requests do
 * not count. */
bool zuq_mngt_cache_is_locked(zuq_cache_t cache);

/* Whether an added core of the cache holds dirty lines; false in standby. */
bool zuq_mngt_cache_is_dirty(zuq_cache_t cache);

/* Whether the core holds dirty lines; false in standby. */
bool zuq_mngt_core_is_dirty(zuq_core_t core);

/* ---- flush and purge: writing dirty lines back to the cores ----
 * The completion is called exactly once: before the call returns when the
 * operation is refused at its entry, else from the management queue. One
 * flush or purge runs on a cache at a time; while it runs, writes in the
 * lazy modes are served write-through. */

typedef void (*zuq_mngt_cache_flush_end_t)(zuq_cache_t cache, void *priv, int error);
typedef void (*zuq_mngt_core_flush_end_t)(zuq_core_t core, void *priv, int error);
typedef void (*zuq_mngt_cache_purge_end_t)(zuq_cache_t cache, void *priv, int error);
typedef void (*zuq_mngt_core_purge_end_t)(zuq_core_t core, void *priv, int error);

/* Writes every dirty line of the cache back. -ZUQ_ERR_CACHE_STANDBY,
 * -ZUQ_ERR_INVAL (no device, no management queue),
 * -ZUQ_ERR_CACHE_IN_INCOMPLETE_STATE, -ZUQ_ERR_NO_MEM,
 * -ZUQ_ERR_FLUSH_IN_PROGRESS, -ZUQ_ERR_FLUSHING_INTERRUPTED, or the first
 * write-back error (the lines not written back stay dirty). A NULL cache is
 * fatal. */
void zuq_mngt_cache_flush(zuq_cache_t cache, zuq_mngt_cache_flush_end_t cmpl, void *priv);

/* The same for one core; -ZUQ_ERR_CORE_IN_INACTIVE_STATE for a core whose
 * volume is not open. */
void zuq_mngt_core_flush(zuq_core_t core, zuq_mngt_core_flush_end_t cmpl, void *priv);

/* Flushes, then drops every line of every core from the cache. Refused as
 * the flush is; lines in use, or still dirty, are kept: -ZUQ_ERR_AGAIN
 * after the others are gone. */
void zuq_mngt_cache_purge(zuq_cache_t cache, zuq_mngt_cache_purge_end_t cmpl, void *priv);

/* The same for one core. */
void zuq_mngt_core_purge(zuq_core_t core, zuq_mngt_core_purge_end_t cmpl, void *priv);

/* Stops a running flush or purge after the portions under way; its
 * completion gets -ZUQ_ERR_FLUSHING_INTERRUPTED. Takes no lock. Forgotten
 * unless a flush is writing back. A NULL cache is fatal. */
void zuq_mngt_cache_flush_interrupt(zuq_cache_t cache);

/* ---- the cleaning policy ---- */

typedef void (*zuq_mngt_cache_set_cleaning_policy_end_t)(void *priv, int error);

/* Retires the policy in force and starts new_policy, whose view of the
 * dirty lines is rebuilt from the cache's lines; nop is taken when it
 * cannot start (its error is reported). cmpl(priv, error) exactly once, at
 * once when refused or when new_policy is in force already:
 * -ZUQ_ERR_INVAL (no such policy, no device), -ZUQ_ERR_CACHE_STANDBY,
 * -ZUQ_ERR_CLEANER_DISABLED, -ZUQ_ERR_NO_MEM. A NULL cache is fatal. */
void zuq_mngt_cache_cleaning_set_policy(zuq_cache_t cache, zuq_cleaning_t new_policy,
                                        zuq_mngt_cache_set_cleaning_policy_end_t cmpl, void *priv);

/* 0, -ZUQ_ERR_CACHE_STANDBY. NULL arguments are fatal. */
int zuq_mngt_cache_cleaning_get_policy(zuq_cache_t cache, zuq_cleaning_t *type);

/* One parameter of any policy, in force or not (zuq/cleaning/alru.h,
 * zuq/cleaning/acp.h). 0, -ZUQ_ERR_INVAL (no such policy, parameter or
 * value; setting also without a device), -ZUQ_ERR_CACHE_STANDBY. NULL
 * arguments are fatal. */
int zuq_mngt_cache_cleaning_set_param(zuq_cache_t cache, zuq_cleaning_t type, uint32_t param_id,
                                      uint32_t param_value);
int zuq_mngt_cache_cleaning_get_param(zuq_cache_t cache, zuq_cleaning_t type, uint32_t param_id,
                                      uint32_t *param_value);

/* The first listed cache whose name equals name over
 * min(name_len, ZUQ_CACHE_NAME_SIZE) bytes, with a reference for the
 * caller; -ZUQ_ERR_CACHE_NOT_EXIST. */
int zuq_mngt_cache_get_by_name(zuq_ctx_t ctx, const char *name, size_t name_len,
                               zuq_cache_t *cache);

uint32_t zuq_mngt_cache_get_count(zuq_ctx_t ctx);

/* A nonzero result stops a visit and is returned by it. */
typedef int (*zuq_mngt_cache_visitor_t)(zuq_cache_t cache, void *cntx);

/* Calls visitor, without any engine lock held, on every cache that could be
 * referenced when the visit began, first listed to last (last to first for
 * the reverse visit). -12 when the list cannot be copied. */
int zuq_mngt_cache_visit(zuq_ctx_t ctx, zuq_mngt_cache_visitor_t visitor, void *cntx);
int zuq_mngt_cache_visit_reverse(zuq_ctx_t ctx, zuq_mngt_cache_visitor_t visitor, void *cntx);

/* ---- the core pool: opened volumes of a context waiting to become cores ---- */

/* A nonzero result stops the walk and is returned by it. */
typedef int (*zuq_mngt_core_pool_visitor_t)(zuq_uuid_t uuid, void *visitor_ctx);

/* Creates a volume of host type `type` with a copy of uuid, opens it and
 * pools it. -ZUQ_ERR_INVAL when the id names no host type; else the
 * volume's create or open error. */
int zuq_mngt_core_pool_add(zuq_ctx_t ctx, zuq_uuid_t uuid, uint8_t type);

/* Unpools and destroys the volume. */
void zuq_mngt_core_pool_remove(zuq_ctx_t ctx, zuq_volume_t volume);

/* The first pooled volume of type whose uuid begins with the given one;
 * NULL for none or an empty uuid. Not locked: callers keep it apart from
 * add, remove and the context's teardown. */
zuq_volume_t zuq_mngt_core_pool_lookup(zuq_ctx_t ctx, zuq_uuid_t uuid, zuq_volume_type_t type);

/* Visitors run under the context lock, which is recursive. */
int zuq_mngt_core_pool_visit(zuq_ctx_t ctx, zuq_mngt_core_pool_visitor_t visitor,
                             void *visitor_ctx);

int zuq_mngt_core_pool_get_count(zuq_ctx_t ctx);

/* ---- the life of a cache: start and stop ----
 * Start is the one management call made before the cache exists, so no
 * management lock is held for it. */

/* How a cache is started. The engine has no defaults: every field is used
 * as given. */
struct zuq_mngt_cache_config {
	/* Unique in the context; 1 to ZUQ_CACHE_NAME_SIZE - 1 characters, so
	 * that it is stored terminated. */
	char name[ZUQ_CACHE_NAME_SIZE];
	zuq_cache_mode_t cache_mode;
	/* The policy object itself is set up when a device is attached. */
	zuq_promotion_t promotion_policy;
	/* A valid line size; none (0) is refused here. */
	zuq_cache_line_size_t cache_line_size;
	/* The metadata is kept in memory only. */
	bool metadata_volatile;
	/* Start returns with the management write lock held by the caller. */
	bool locked;
	/* Host requests not aligned to 4 KiB in position or length are served
	 * pass-through. */
	bool pt_unaligned_io;
	/* The fast path is tried also for writes in modes other than
	 * write-back and write-only. */
	bool use_submit_io_fast;
	struct {
		/* Pending read-miss backfills at which new ones are blocked. */
		uint32_t max_queue_size;
		/* Below this many they are allowed again; at most
		 * max_queue_size. */
		uint32_t queue_unblock_size;
	} backfill;
};

/* Creates a cache in ctx, listed and initializing, with no device: it takes
 * a management queue next, then a device. priv becomes the cache's private
 * pointer. 0 with *cache set; -ZUQ_ERR_INVAL (a NULL argument, an empty or
 * unterminated name, a promotion policy out of range, an unblock size above
 * the maximum), -ZUQ_ERR_INVALID_CACHE_MODE,
 * -ZUQ_ERR_INVALID_CACHE_LINE_SIZE, -ZUQ_ERR_CACHE_EXIST for a name in use,
 * or -ZUQ_ERR_NO_MEM; on these *cache is NULL, except that it is left
 * untouched when an argument is NULL or the configuration is refused. */
int zuq_mngt_cache_start(zuq_ctx_t ctx, zuq_cache_t *cache, struct zuq_mngt_cache_config *cfg,
                         void *priv);

/* Makes queue the cache's management queue, taking a reference on it that
 * is the host's to drop after stop. Set once, before any other management
 * call: -ZUQ_ERR_INVAL when one is set already. NULL arguments are fatal. */
int zuq_mngt_cache_set_mngt_queue(zuq_cache_t cache, zuq_queue_t queue);

/* ---- attaching a cache device ---- */

/* The cache device. */
struct zuq_mngt_cache_device_config {
	/* Initialised with its type and uuid, not opened. Once the attach has
	 * begun its work the engine owns it whatever the outcome; a call
	 * refused at its entry leaves it to the host. */
	zuq_volume_t volume;
	/* Write and read back one page of the device before using it. */
	bool perform_test;
	/* Handed to the volume type's open. */
	void *volume_params;
};

/* How a device is attached; copied at the call. No defaults. */
struct zuq_mngt_cache_attach_config {
	struct zuq_mngt_cache_device_config device;
	/* 0 keeps the line size the cache was started with. */
	zuq_cache_line_size_t cache_line_size;
	/* Used by load only. */
	bool open_cores;
	/* Overwrite whatever the device holds, metadata of a cache included. */
	bool force;
	/* Discard the data area after the metadata is written. */
	bool discard_on_start;
	/* No cleaning metadata; the cleaning policy becomes nop. */
	bool disable_cleaner;
};

typedef void (*zuq_mngt_cache_attach_end_t)(zuq_cache_t cache, void *priv, int error);

/* Lays fresh metadata out on the device and brings the initializing cache
 * to running; cmpl(cache, priv, error) is called exactly once, before the
 * call returns when it is refused at its entry: -ZUQ_ERR_CACHE_STANDBY,
 * -ZUQ_ERR_INVAL (no management queue, no volume, a device attached
 * already), -ZUQ_ERR_INVALID_CACHE_LINE_SIZE. Later failures leave the
 * cache initializing without a device, ready for another attach:
 * -ZUQ_ERR_INVAL_CACHE_DEV (below 40 MiB, or too large for the line size),
 * -ZUQ_ERR_NOT_OPEN_EXC (the volume is open already),
 * -ZUQ_ERR_METADATA_FOUND (a cache's metadata is there and force is not
 * set), -ZUQ_ERR_METADATA_VER, -ZUQ_ERR_CRC_MISMATCH, -ZUQ_ERR_NO_FREE_RAM,
 * -ZUQ_ERR_IO, -ZUQ_ERR_WRITE_CACHE, -ZUQ_ERR_NO_MEM. cfg and NULL cache are
 * fatal. */
void zuq_mngt_cache_attach(zuq_cache_t cache, struct zuq_mngt_cache_attach_config *cfg,
                           zuq_mngt_cache_attach_end_t cmpl, void *priv);

typedef void (*zuq_mngt_cache_load_end_t)(zuq_cache_t cache, void *priv, int error);

/* Brings the initializing cache back from a device that holds its metadata:
 * read whole after a clean stop, rebuilt from the dirty lines after a crash
 * (only dirty data survives it). Stored cores come back from the core pool,
 * or opened when open_cores is set; a core that does not open is inactive.
 * cmpl(cache, priv, error) is called exactly once, before the call returns
 * when refused at its entry: -ZUQ_ERR_CACHE_STANDBY, -ZUQ_ERR_INVAL (no
 * management queue, a device attached already, volatile metadata, force
 * set), -ZUQ_ERR_INVALID_CACHE_LINE_SIZE. Later failures leave the cache
 * initializing without a device and with the configuration it had:
 * -ZUQ_ERR_NO_METADATA, -ZUQ_ERR_METADATA_VER, -ZUQ_ERR_CRC_MISMATCH,
 * -ZUQ_ERR_INVAL (inconsistent or detached device),
 * -ZUQ_ERR_CACHE_NAME_MISMATCH, -ZUQ_ERR_START_CACHE_FAIL,
 * -ZUQ_ERR_CORE_SIZE_MISMATCH, -ZUQ_ERR_NO_MEM, -ZUQ_ERR_WRITE_CACHE.
 * cfg and NULL cache are fatal. */
void zuq_mngt_cache_load(zuq_cache_t cache, struct zuq_mngt_cache_attach_config *cfg,
                         zuq_mngt_cache_load_end_t cmpl, void *priv);

/* ---- standby ---- */

/* A standby cache keeps the metadata of a device that another, active
 * instance writes through the cache's front volume
 * (zuq_cache_get_front_volume); it has no cores and serves no host I/O
 * until it is detached from that device and activated on it. Each call
 * below calls its cmpl exactly once, before it returns when refused at its
 * entry; NULL cache or cfg is fatal. */

typedef void (*zuq_mngt_cache_standby_attach_end_t)(zuq_cache_t cache, void *priv, int error);
typedef void (*zuq_mngt_cache_standby_load_end_t)(zuq_cache_t cache, void *priv, int error);
typedef void (*zuq_mngt_cache_standby_detach_end_t)(void *priv, int error);
typedef void (*zuq_mngt_cache_standby_activate_end_t)(zuq_cache_t cache, void *priv, int error);

/* Standby on a fresh device, whose metadata is laid out and written as an
 * attach does. Refused: -ZUQ_ERR_INVAL (no management queue, volatile
 * metadata, no volume, a device attached already or a cache that is not
 * initializing), -ZUQ_ERR_CACHE_STANDBY (in standby already),
 * -ZUQ_ERR_INVALID_CACHE_LINE_SIZE. A later failure leaves the cache
 * initializing without a device. */
void zuq_mngt_cache_standby_attach(zuq_cache_t cache, struct zuq_mngt_cache_attach_config *cfg,
                                   zuq_mngt_cache_standby_attach_end_t cmpl, void *priv);

/* Standby on a device that holds a cache's metadata, recovered as after a
 * crash. Refused as standby attach, and with force set (-ZUQ_ERR_INVAL). */
void zuq_mngt_cache_standby_load(zuq_cache_t cache, struct zuq_mngt_cache_attach_config *cfg,
                                 zuq_mngt_cache_standby_load_end_t cmpl, void *priv);

/* Stops taking the active instance's writes (front volume I/O then fails
 * with -ZUQ_ERR_IO) and closes the cache device. Refused: -ZUQ_ERR_INVAL
 * (no management queue, detached already), -ZUQ_ERR_CACHE_EXIST (not in
 * standby). */
void zuq_mngt_cache_standby_detach(zuq_cache_t cache, zuq_mngt_cache_standby_detach_end_t cmpl,
                                   void *priv);

struct zuq_mngt_cache_standby_activate_config {
	/* The device the active instance wrote, as for attach. */
	struct zuq_mngt_cache_device_config device;
	/* Open the cores stored in the metadata, as load does. */
	bool open_cores;
};

/* Turns a detached standby into a running cache on cfg's device, whose
 * superblock must equal the one held in memory; the lines are recovered
 * as after a crash. Refused: -ZUQ_ERR_INVAL (no management queue, no
 * volume), -ZUQ_ERR_CACHE_EXIST (not in standby),
 * -ZUQ_ERR_STANDBY_ATTACHED (not detached first). A later failure
 * (-ZUQ_ERR_SUPERBLOCK_MISMATCH, -ZUQ_ERR_CACHE_LINE_SIZE_MISMATCH,
 * -ZUQ_ERR_CACHE_NAME_MISMATCH, the device's or the load's errors) leaves
 * the cache in standby, detached. */
void zuq_mngt_cache_standby_activate(zuq_cache_t cache,
                                     struct zuq_mngt_cache_standby_activate_config *cfg,
                                     zuq_mngt_cache_standby_activate_end_t cmpl, void *priv);

/* The memory in bytes that the metadata of cfg's volume would take at the
 * cache's line size. Opens the volume for its length only. 0, or the open's
 * error with *ram_needed untouched. NULL arguments are fatal. */
int zuq_mngt_get_ram_needed(zuq_cache_t cache, struct zuq_mngt_cache_device_config *cfg,
                            uint64_t *ram_needed);

/* error is 0, or a negative engine error; cache is still valid here. */
typedef void (*zuq_mngt_cache_stop_end_t)(zuq_cache_t cache, void *priv, int error);

/* Takes the cache out of service for good: its cores are released, every
 * queue still listed in it is put once (the creation reference) and it is
 * unlisted; the start reference is dropped after cmpl. A cache without a
 * device is stopped at once, cmpl being called before the call returns.
 * A NULL cache is fatal. */
void zuq_mngt_cache_stop(zuq_cache_t cache, zuq_mngt_cache_stop_end_t cmpl, void *priv);

typedef void (*zuq_mngt_cache_detach_end_t)(zuq_cache_t cache, void *priv, int error);

/* Gives the device up and keeps the cache running with its cores, whose
 * host I/O then goes straight to the core volumes: every dirty line is
 * flushed, the lines are dropped, and the device is marked detached. The
 * cache is stopped without a pipeline afterwards, or attached again.
 * cmpl(cache, priv, error) exactly once: -ZUQ_ERR_CACHE_STANDBY,
 * -ZUQ_ERR_INVAL (no management queue, no device), -ZUQ_ERR_NO_MEM, a
 * flush error (-ZUQ_ERR_CACHE_IN_INCOMPLETE_STATE while a core is
 * inactive), -ZUQ_ERR_DIRTY_EXISTS; on these the cache keeps its device as
 * before. -ZUQ_ERR_WRITE_CACHE: detached, the mark not written. A NULL
 * cache is fatal. */
void zuq_mngt_cache_detach(zuq_cache_t cache, zuq_mngt_cache_detach_end_t cmpl, void *priv);

typedef void (*zuq_mngt_cache_save_end_t)(zuq_cache_t cache, void *priv, int error);

/* Writes the stored configuration (IO classes, cores) and the superblock to
 * the device. cmpl(cache, priv, error) exactly once: -ZUQ_ERR_CACHE_STANDBY,
 * -ZUQ_ERR_INVAL (no management queue, no device), -ZUQ_ERR_NO_MEM,
 * -ZUQ_ERR_WRITE_CACHE. A NULL cache is fatal. */
void zuq_mngt_cache_save(zuq_cache_t cache, zuq_mngt_cache_save_end_t cmpl, void *priv);

/* ---- cores ---- */

/* A core to add. */
struct zuq_mngt_core_config {
	/* Not empty; unterminated when all ZUQ_CORE_NAME_SIZE bytes are used. */
	char name[ZUQ_CORE_NAME_SIZE];
	/* Of the backing volume; copied. At most ZUQ_VOLUME_UUID_MAX_SIZE
	 * bytes are stored. */
	struct zuq_volume_uuid uuid;
	/* Host volume type id, below ZUQ_VOLUME_TYPE_CNT_USER. */
	uint8_t volume_type;
	/* Reopen an inactive core of this name: the volume type and uuid
	 * must be the stored ones. */
	bool try_add;
	uint32_t seq_cutoff_threshold; /* bytes */
	uint32_t seq_cutoff_promotion_count;
	bool seq_cutoff_promote_on_threshold;
	/* Up to ZUQ_CORE_USER_DATA_SIZE bytes stored with the core; not
	 * copied: valid until the completion. Ignored when data is NULL or
	 * size 0. */
	struct {
		void *data;
		size_t size;
	} user_metadata;
};

/* core is the slot chosen, or NULL; on an error it holds no new core. */
typedef void (*zuq_mngt_cache_add_core_end_t)(zuq_cache_t cache, zuq_core_t core, void *priv,
                                              int error);

/* Adds a core under the lowest free id from 1 up (0 last), opens its
 * backing volume and front volume and writes the superblock; cmpl is called
 * exactly once, before the call returns when refused at its entry:
 * -ZUQ_ERR_CACHE_STANDBY, -ZUQ_ERR_INVAL (no management queue, an empty
 * name, no cache device attached unless try_add), -ZUQ_ERR_NO_MEM, 1 for a uuid
 * the copy refuses. Later: -ZUQ_ERR_CORE_EXIST (name), -ZUQ_ERR_CORE_UUID_EXISTS,
 * -ZUQ_ERR_TOO_MANY_CORES, -105 (uuid above ZUQ_VOLUME_UUID_MAX_SIZE),
 * -ZUQ_ERR_INVAL_VOLUME_TYPE, -22 (user data above 64 bytes),
 * -ZUQ_ERR_CORE_NOT_AVAIL (volume of length 0), -ZUQ_ERR_WRITE_CACHE, or
 * the volume's open error; every failure leaves the slot free. A NULL
 * cache is fatal. */
void zuq_mngt_cache_add_core(zuq_cache_t cache, struct zuq_mngt_core_config *cfg,
                             zuq_mngt_cache_add_core_end_t cmpl, void *priv);

/* With try_add, add_core reopens an inactive core instead, writing nothing:
 * -ZUQ_ERR_CORE_NOT_EXIST (no core of that name), -ZUQ_ERR_CORE_UUID_EXISTS
 * (it is open), -ZUQ_ERR_INVAL_VOLUME_TYPE, -ZUQ_ERR_INVAL (another uuid),
 * -ZUQ_ERR_CORE_SIZE_MISMATCH (not the stored length), or the open's error;
 * a failure leaves the core inactive. It needs no cache device. */

typedef void (*zuq_mngt_cache_remove_core_end_t)(void *priv, int error);

/* Takes the core out of the cache and of the stored configuration, freeing
 * its id, and writes the superblock (nothing is written without a device).
 * An open core is flushed first, and writes of the lazy modes are served
 * write-through meanwhile; an inactive core's dirty lines are dropped and
 * the collision table written, so that no crash brings them back.
 * cmpl(priv, error) exactly once, before the call returns when refused:
 * -ZUQ_ERR_CACHE_STANDBY, -ZUQ_ERR_INVAL (no management queue),
 * -ZUQ_ERR_CORE_NOT_EXIST (a free slot), -ZUQ_ERR_NO_MEM. Later: the flush's
 * error (nothing removed), -ZUQ_ERR_CORE_NOT_REMOVED (the collision table not written:
 * the core stays, without its lines), -ZUQ_ERR_WRITE_CACHE (the superblock
 * not written: the core is gone, the device catches up with the next
 * superblock write). A NULL core is fatal. */
void zuq_mngt_cache_remove_core(zuq_core_t core, zuq_mngt_cache_remove_core_end_t cmpl, void *priv);

typedef void (*zuq_mngt_cache_detach_core_end_t)(void *priv, int error);

/* Closes the core's volumes, once its host I/O in flight has ended, and
 * leaves it inactive in the cache and the stored configuration, its lines
 * kept; the cache is incomplete until a try-add or a removal. Writes
 * nothing. The refusals of removal, and -ZUQ_ERR_CORE_IN_INACTIVE_STATE. */
void zuq_mngt_cache_detach_core(zuq_core_t core, zuq_mngt_cache_detach_core_end_t cmpl, void *priv);

/* Stores a new uuid for the core's volume (reaching the device with the
 * next superblock write); the volume then names the stored copy. 0 also when
 * it is the core's uuid already; 1 for an empty one; -105 above
 * ZUQ_VOLUME_UUID_MAX_SIZE bytes; -ZUQ_ERR_CORE_UUID_EXISTS when another
 * core has it; -ZUQ_ERR_CORE_NOT_EXIST for a free slot;
 * -ZUQ_ERR_CACHE_STANDBY. NULL arguments are fatal. */
int zuq_mngt_core_set_uuid(zuq_core_t core, const struct zuq_volume_uuid *uuid);

/* The first size bytes of the core's ZUQ_CORE_USER_DATA_SIZE bytes of user
 * data, stored with its configuration: 0; 1 for size 0; -22 above the limit;
 * -ZUQ_ERR_CACHE_STANDBY. Setting leaves the bytes beyond size as they were
 * and writes nothing. NULL arguments are fatal. */
int zuq_mngt_core_set_user_metadata(zuq_core_t core, void *data, size_t size);
int zuq_mngt_core_get_user_metadata(zuq_core_t core, void *data, size_t size);

/* ---- settings: changed in memory at once; those kept in the superblock
 * or a core's record reach the device with the next superblock write ----
 * NULL arguments are fatal; a standby cache refuses every call with
 * -ZUQ_ERR_CACHE_STANDBY. */

/* Lines already dirty stay and are cleaned as before. 0, also for the mode
 * in force; -ZUQ_ERR_INVAL for a mode outside wt .. wo. */
int zuq_mngt_cache_set_mode(zuq_cache_t cache, zuq_cache_mode_t mode);

/* Whether writes in the mode leave lines dirty (write-back, write-only). */
bool zuq_mngt_cache_mode_has_lazy_write(zuq_cache_mode_t mode);

/* Switches the promotion policy of the attached cache: -ZUQ_ERR_INVAL for a
 * type out of range or a cache without a device; a policy that fails to
 * start leaves "always" in force and returns its error. */
int zuq_mngt_cache_promotion_set_policy(zuq_cache_t cache, zuq_promotion_t type);
int zuq_mngt_cache_promotion_get_policy(zuq_cache_t cache, zuq_promotion_t *type);

/* A parameter of the type's stored block, in force or not: the policy's
 * refusal, -ZUQ_ERR_INVAL for a type without parameters. */
int zuq_mngt_cache_promotion_set_param(zuq_cache_t cache, zuq_promotion_t type, uint8_t param_id,
                                       uint32_t param_value);
int zuq_mngt_cache_promotion_get_param(zuq_cache_t cache, zuq_promotion_t type, uint8_t param_id,
                                       uint32_t *param_value);

/* Cache errors after which every request is served pass-through: 0 (off)
 * to 1000000, else -ZUQ_ERR_INVAL; kept in memory only. The count of errors
 * is not changed by a new threshold, only by the reset. */
int zuq_mngt_cache_set_fallback_pt_error_threshold(zuq_cache_t cache, uint32_t new_threshold);
int zuq_mngt_cache_get_fallback_pt_error_threshold(zuq_cache_t cache, uint32_t *threshold);
int zuq_mngt_cache_reset_fallback_pt_error_counter(zuq_cache_t cache);

/* Sequential cutoff of one core, or of every opened core of a cache in id
 * order (the first refusal ends the walk and is returned; inactive cores
 * are left alone). Threshold 1 .. 4294841344 bytes, promotion count
 * 1 .. 65535, a policy of zuq_seq_cutoff_policy; else -ZUQ_ERR_INVAL. */
int zuq_mngt_core_set_seq_cutoff_threshold(zuq_core_t core, uint32_t thresh);
int zuq_mngt_core_set_seq_cutoff_threshold_all(zuq_cache_t cache, uint32_t thresh);
int zuq_mngt_core_get_seq_cutoff_threshold(zuq_core_t core, uint32_t *thresh);
int zuq_mngt_core_set_seq_cutoff_policy(zuq_core_t core, zuq_seq_cutoff_policy policy);
int zuq_mngt_core_set_seq_cutoff_policy_all(zuq_cache_t cache, zuq_seq_cutoff_policy policy);
int zuq_mngt_core_get_seq_cutoff_policy(zuq_core_t core, zuq_seq_cutoff_policy *policy);
int zuq_mngt_core_set_seq_cutoff_promotion_count(zuq_core_t core, uint32_t count);
int zuq_mngt_core_set_seq_cutoff_promotion_count_all(zuq_cache_t cache, uint32_t count);
int zuq_mngt_core_get_seq_cutoff_promotion_count(zuq_core_t core, uint32_t *count);
int zuq_mngt_core_set_seq_cutoff_promote_on_threshold(zuq_core_t core, bool promote);
int zuq_mngt_core_set_seq_cutoff_promote_on_threshold_all(zuq_cache_t cache, bool promote);
int zuq_mngt_core_get_seq_cutoff_promote_on_threshold(zuq_core_t core, bool *promote);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_MNGT_H */
