/*
 * Joins several volumes end to end into one address space. Members are added first, and opening
 * the composite opens them and records where each one ends. The I/O allocator uses those ends to
 * split a request into one member I/O for each member it touches, kept in the private area of the
 * master I/O. Setting data gives each part its place in the shared buffer, submission sends the
 * parts out, and a shared counter ends the master once all have completed. Freeing the master
 * releases the parts.
 */
#include "zuq_composite_volume_priv.h"

#include "zuq_ctx_priv.h"

namespace
{

// A member is embedded, not pointed to, so it is initialised and deinitialised in place.
// volume_params is only stored when the member is added and handed over each time the composite
// opens.
struct zuq_composite_volume_member {
	struct zuq_volume volume;
	void *volume_params;
};

/* The type's volume private area. */
struct zuq_composite_volume {
	// Slots below this count hold initialised volumes; open, close and deinit walk exactly those.
	uint8_t members_cnt;
	struct zuq_composite_volume_member member[ZUQ_COMPOSITE_VOLUME_MEMBERS_MAX];
	/* Composite address at which member i ends, set at open. */
	uint64_t end_addr[ZUQ_COMPOSITE_VOLUME_MEMBERS_MAX];
	uint64_t length;
	uint32_t max_io_size;
};

/* The private area behind every composite I/O. */
struct zuq_composite_volume_io {
	// Indexed by member number, not by part: a request touching only members 2 and 3 uses slots 2
	// and 3.
	struct zuq_io *member_io[ZUQ_COMPOSITE_VOLUME_MEMBERS_MAX];
	ctx_data_t *data;
	// The members touched are begin_member up to but not including end_member, both fixed when the
	// I/O is allocated.
	uint8_t begin_member;
	uint8_t end_member;
	env_atomic remaining;
	env_atomic error;
};

struct zuq_composite_volume *_zuq_composite(zuq_volume_t cvolume)
{
	return (struct zuq_composite_volume *)zuq_volume_get_priv(cvolume);
}

struct zuq_composite_volume_io *_zuq_composite_io(struct zuq_io *io)
{
	return (struct zuq_composite_volume_io *)zuq_io_get_priv(io);
}

// A member begins where the one before it ends, and member 0 at address 0.
uint64_t _zuq_composite_member_start(const struct zuq_composite_volume *composite, int i)
{
	return i ? composite->end_addr[i - 1] : 0;
}

/* ---- completion ---- */

void zuq_composite_volume_master_cmpl(struct zuq_io *master_io, int error)
{
	struct zuq_composite_volume_io *cio = _zuq_composite_io(master_io);

	/* Only the first error sticks; 0 changes nothing. */
	env_atomic_cmpxchg(&cio->error, 0, error);

	if (env_atomic_dec_return(&cio->remaining))
		return;

	zuq_io_end(master_io, env_atomic_read(&cio->error));
}

void zuq_composite_volume_io_cmpl(struct zuq_io *io, int error)
{
	zuq_composite_volume_master_cmpl((struct zuq_io *)io->priv1, error);
}

/* ---- submission ---- */

void zuq_composite_volume_handle_io(struct zuq_io *master_io, void (*submit)(struct zuq_io *io))
{
	struct zuq_composite_volume_io *cio = _zuq_composite_io(master_io);

	/* The extra count keeps members that complete inside their own
	 * submission from ending the master before all are submitted. */
	env_atomic_set(&cio->remaining, cio->end_member - cio->begin_member + 1);
	env_atomic_set(&cio->error, 0);

	for (int i = cio->begin_member; i < cio->end_member; i++) {
		struct zuq_io *member_io = cio->member_io[i];

		zuq_io_set_cmpl(member_io, master_io, NULL, zuq_composite_volume_io_cmpl);
		// The allocator creates member I/Os with class and flags 0, so the master's values are
		// copied over here, before the submit.
		member_io->io_class = master_io->io_class;
		member_io->flags = master_io->flags;
		submit(member_io);
	}

	// Drops the extra count. If the members are already done this ends the master, with the first
	// error any of them stored.
	zuq_composite_volume_master_cmpl(master_io, 0);
}

void zuq_composite_volume_submit_io(struct zuq_io *io)
{
	zuq_composite_volume_handle_io(io, zuq_volume_submit_io);
}

void zuq_composite_volume_submit_flush(struct zuq_io *io)
{
	zuq_composite_volume_handle_io(io, zuq_volume_submit_flush);
}

void zuq_composite_volume_submit_discard(struct zuq_io *io)
{
	zuq_composite_volume_handle_io(io, zuq_volume_submit_discard);
}

/* ---- volume operations ---- */

int zuq_composite_volume_open(zuq_volume_t cvolume, void *volume_params)
{
	struct zuq_composite_volume *composite = _zuq_composite(cvolume);
	int i, ret;

	(void)volume_params;

	// Rebuilt from nothing at each open, so that closing and reopening does not add the member
	// lengths twice.
	composite->length = 0;
	// The largest value, so that the first member's limit always replaces it or equals it; the
	// result is the smallest limit among the members.
	composite->max_io_size = UINT32_MAX;

	for (i = 0; i < composite->members_cnt; i++) {
		zuq_volume_t member = &composite->member[i].volume;

		ret = zuq_volume_open(member, composite->member[i].volume_params);
		if (ret)
			goto err;

		composite->length += zuq_volume_get_length(member);
		// A running sum: members of 100 and 200 bytes get the ends 100 and 300. The lookup in the
		// allocator relies on these never decreasing.
		composite->end_addr[i] = composite->length;
		composite->max_io_size =
		        min(composite->max_io_size, zuq_volume_get_max_io_size(member));
	}

	return 0;

err:
	// i is the member that failed to open, so the countdown starts at the one before it and closes
	// only what was opened.
	while (i--)
		zuq_volume_close(&composite->member[i].volume);
	return ret;
}

void zuq_composite_volume_close(zuq_volume_t cvolume)
{
	struct zuq_composite_volume *composite = _zuq_composite(cvolume);

	for (int i = 0; i < composite->members_cnt; i++)
		zuq_volume_close(&composite->member[i].volume);
}

// Undoes the zuq_volume_init done for each member in zuq_composite_volume_add; closing alone
// leaves the members initialised for another open.
void zuq_composite_volume_on_deinit(zuq_volume_t cvolume)
{
	struct zuq_composite_volume *composite = _zuq_composite(cvolume);

	for (int i = 0; i < composite->members_cnt; i++)
		zuq_volume_deinit(&composite->member[i].volume);
}

uint64_t zuq_composite_volume_get_byte_length(zuq_volume_t cvolume)
{
	return _zuq_composite(cvolume)->length;
}

unsigned int zuq_composite_volume_get_max_io_size(zuq_volume_t cvolume)
{
	return _zuq_composite(cvolume)->max_io_size;
}

/* ---- I/O operations ---- */

int zuq_composite_io_set_data(struct zuq_io *io, ctx_data_t *data, uint32_t offset)
{
	struct zuq_composite_volume *composite = _zuq_composite(zuq_io_get_volume(io));
	struct zuq_composite_volume_io *cio = _zuq_composite_io(io);
	int ret;

	cio->data = data;

	for (int i = cio->begin_member; i < cio->end_member; i++) {
		/* Where member i's part begins in the buffer. */
		uint32_t member_offset = offset;

		// The first part starts at the caller's offset, later ones after the bytes before them.
		// With member 0 ending at 100 and an I/O at address 80, member 1's data begins 100 - 80 =
		// 20 bytes further on.
		if (i != cio->begin_member)
			member_offset += (uint32_t)(composite->end_addr[i - 1] - io->addr);

		ret = zuq_io_set_data(cio->member_io[i], data, member_offset);
		if (ret)
			return ret;
	}

	return 0;
}

ctx_data_t *zuq_composite_io_get_data(struct zuq_io *io)
{
	return _zuq_composite_io(io)->data;
}

/* ---- the I/O allocator: splits an I/O over the members it touches ---- */

void _zuq_composite_io_put_members(struct zuq_composite_volume_io *cio, int begin, int end)
{
	for (int i = begin; i < end; i++) {
		if (cio->member_io[i])
			zuq_io_put(cio->member_io[i]);
	}
}

// Allocates the master first, then its parts, so that a failure can release them together. NULL
// means a bad range or a failed allocation.
void *zuq_composite_io_allocator_new(zuq_io_allocator_t allocator, zuq_volume_t cvolume,
                                     zuq_queue_t queue, uint64_t addr, uint32_t bytes, uint32_t dir)
{
	struct zuq_composite_volume *composite = _zuq_composite(cvolume);
	struct zuq_composite_volume_io *cio;
	struct zuq_io_internal *ioi;
	int i;

	/* The host can reach this with any range: refuse one that does not lie
	 * within the composite rather than treat it as a broken invariant. */
	if (bytes && (addr >= composite->length || bytes > composite->length - addr))
		return NULL;

	ioi = (struct zuq_io_internal *)zuq_io_allocator_default_new(allocator, cvolume, queue,
	                                                             addr, bytes, dir);
	if (!ioi)
		return NULL;

	cio = _zuq_composite_io(&ioi->io);

	// A request without a length, such as a flush of the whole volume, goes to every member with
	// address and length 0.
	if (bytes == 0) {
		for (i = 0; i < composite->members_cnt; i++) {
			cio->member_io[i] =
			        zuq_io_new(&composite->member[i].volume, queue, 0, 0, dir, 0, 0);
			if (!cio->member_io[i])
				goto err;
		}

		cio->begin_member = 0;
		cio->end_member = composite->members_cnt;
		return ioi;
	}

	// Finds the first member ending beyond addr. An end is exclusive: with ends 100 and 300,
	// address 100 belongs to member 1.
	for (i = 0; i < composite->members_cnt; i++) {
		if (composite->end_addr[i] > addr)
			break;
	}
	cio->begin_member = (uint8_t)i;

	// Cuts the range at member ends. With ends 100 and 300, 50 bytes at 80 become 20 bytes at
	// address 80 of member 0; then addr is 100 and bytes 30, giving 30 bytes at address 0 of
	// member 1.
	for (; i < composite->members_cnt; i++) {
		uint64_t begin = _zuq_composite_member_start(composite, i);
		uint64_t end = min(addr + bytes, composite->end_addr[i]);
		uint32_t part = (uint32_t)(end - addr);

		cio->member_io[i] = zuq_io_new(&composite->member[i].volume, queue, addr - begin,
		                               part, dir, 0, 0);
		if (!cio->member_io[i])
			goto err;

		bytes -= part;
		addr = end;
		if (bytes == 0) {
			cio->end_member = (uint8_t)(i + 1);
			break;
		}
	}

	/* The range was checked against the length the members add up to. */
	ENV_BUG_ON(bytes);

	return ioi;

err:
	_zuq_composite_io_put_members(cio, 0, composite->members_cnt);
	zuq_io_allocator_default_del(allocator, ioi);
	return NULL;
}

/* The pool is the default allocator's: only new and del split and join. */
int zuq_composite_io_allocator_init(zuq_io_allocator_t allocator, uint32_t priv_size,
                                    const char *name)
{
	return zuq_io_allocator_default_init(allocator, priv_size, name);
}

void zuq_composite_io_allocator_deinit(zuq_io_allocator_t allocator)
{
	zuq_io_allocator_default_deinit(allocator);
}

// The parts go first, since the list of them lies in the private area of the object freed next.
void zuq_composite_io_allocator_del(zuq_io_allocator_t allocator, void *obj)
{
	struct zuq_io_internal *ioi = (struct zuq_io_internal *)obj;
	struct zuq_composite_volume_io *cio = _zuq_composite_io(&ioi->io);

	_zuq_composite_io_put_members(cio, cio->begin_member, cio->end_member);
	zuq_io_allocator_default_del(allocator, obj);
}

constexpr struct zuq_io_allocator_type zuq_composite_io_allocator_type = {
        .ops =
                {
                        .allocator_init = zuq_composite_io_allocator_init,
                        .allocator_deinit = zuq_composite_io_allocator_deinit,
                        .allocator_new = zuq_composite_io_allocator_new,
                        .allocator_del = zuq_composite_io_allocator_del,
                },
};

// Makes the context use the splitting allocator for this type; submission depends on the member
// I/Os it prepares.
constexpr struct zuq_volume_extended zuq_composite_volume_extended = {
        .allocator_type = &zuq_composite_io_allocator_type,
};

constexpr struct zuq_volume_properties zuq_composite_volume_properties = {
        .name = "ZUQ Composite",
        .io_priv_size = sizeof(struct zuq_composite_volume_io),
        .volume_priv_size = sizeof(struct zuq_composite_volume),
        .caps =
                {
                        .atomic_writes = 0,
                },
        .io_ops =
                {
                        .set_data = zuq_composite_io_set_data,
                        .get_data = zuq_composite_io_get_data,
                },
        .deinit = NULL,
        .ops =
                {
                        .submit_io = zuq_composite_volume_submit_io,
                        .submit_flush = zuq_composite_volume_submit_flush,
                        .submit_metadata = NULL,
                        .submit_discard = zuq_composite_volume_submit_discard,
                        .submit_write_zeroes = NULL,
                        .on_init = NULL,
                        .on_deinit = zuq_composite_volume_on_deinit,
                        .open = zuq_composite_volume_open,
                        .close = zuq_composite_volume_close,
                        .get_length = zuq_composite_volume_get_byte_length,
                        .get_max_io_size = zuq_composite_volume_get_max_io_size,
                },
};

} // namespace

int zuq_composite_volume_type_init(zuq_ctx_t ctx)
{
	return zuq_ctx_register_volume_type_internal(ctx, ZUQ_VOLUME_TYPE_COMPOSITE,
	                                             &zuq_composite_volume_properties,
	                                             &zuq_composite_volume_extended);
}

int zuq_composite_volume_create(zuq_composite_volume_t *cvolume, zuq_ctx_t ctx)
{
	zuq_volume_type_t type = zuq_ctx_get_volume_type_internal(ctx, ZUQ_VOLUME_TYPE_COMPOSITE);

	if (!type)
		return -ZUQ_ERR_INVAL;

	return zuq_volume_create(cvolume, type, NULL);
}

// Members take up addresses in the order they are added. Length and ends are computed only at
// open, so add members before opening.
int zuq_composite_volume_add(zuq_composite_volume_t cvolume, zuq_volume_type_t type,
                             struct zuq_volume_uuid *uuid, void *volume_params)
{
	struct zuq_composite_volume *composite = _zuq_composite(cvolume);
	struct zuq_composite_volume_member *member;
	int ret;

	if (composite->members_cnt >= ZUQ_COMPOSITE_VOLUME_MEMBERS_MAX)
		return -ZUQ_ERR_INVAL;

	member = &composite->member[composite->members_cnt];
	ret = zuq_volume_init(&member->volume, type, uuid, true);
	if (ret)
		return ret;

	member->volume_params = volume_params;
	// Counted only after initialisation succeeded, so a failed add leaves the slot free for the
	// next try.
	composite->members_cnt++;
	return 0;
}

void zuq_composite_volume_destroy(zuq_composite_volume_t cvolume)
{
	zuq_volume_destroy(cvolume);
}
