/*
 * Checks the table of volume types a context keeps: registration, lookup by id, reverse lookup
 * from type to id, removal and teardown. Most tests build a context with host_ctx, register
 * properties from make_props and compare the slots and captured log lines afterwards. Host ids and
 * private ids share the table but are reached through different calls: the host calls refuse
 * private ids, while the internal ones accept both. The refusal table runs one test body over many
 * bad registrations, each of which must return -22 and leave the slots as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_host.h"
#include "zuq_ctx_priv.h"

namespace
{

/* A volume type that does nothing; enough for the registry. */
void t_submit(zuq_io *io)
{
	// Completes the request on the spot with result 0.
	zuq_io_end(io, 0);
}
int t_open(zuq_volume_t, void *)
{
	return 0;
}
void t_close(zuq_volume_t) {}
uint64_t t_length(zuq_volume_t)
{
	return 0;
}
unsigned t_max_io(zuq_volume_t)
{
	return 0;
}
int t_set_data(zuq_io *, ctx_data_t *, uint32_t)
{
	return 0;
}
ctx_data_t *t_get_data(zuq_io *)
{
	return nullptr;
}

// Gives properties that registration accepts; the refusal cases then spoil one member. Members not
// set here are zero, so there is no submit_metadata and no deinit, and the atomic_writes case
// depends on the former.
zuq_volume_properties make_props(const char *name)
{
	zuq_volume_properties p{};
	p.name = name;
	p.io_ops = {t_set_data, t_get_data};
	p.ops.submit_io = t_submit;
	p.ops.open = t_open;
	p.ops.close = t_close;
	p.ops.get_length = t_length;
	p.ops.get_max_io_size = t_max_io;
	return p;
}

// The tests compare whole lines, so the quotes and the newline at the end have to match the logged
// text exactly.
const std::string registered(const char *name)
{
	return std::string("'") + name + "' volume operations registered\n";
}

const std::string failed(const char *name)
{
	return std::string("Failed to register volume operations '") + name + "'\n";
}

TEST(CtxRegistry, PrivateTypesAreRegisteredAtCreation)
{
	// With false the host ids start out empty, as the loop at the end of this test confirms; the
	// default form has a type in slot 0.
	test::host_ctx h(false);
	ASSERT_TRUE(h.ctx);

	const struct {
		uint8_t id;
		const char *name;
	} privates[] = {{ZUQ_VOLUME_TYPE_CORE, "ZUQ_Core"},
	                {ZUQ_VOLUME_TYPE_CACHE, "ZUQ_Cache"},
	                {ZUQ_VOLUME_TYPE_COMPOSITE, "ZUQ Composite"}};

	for (const auto &p : privates) {
		SCOPED_TRACE(p.name);
		zuq_volume_type_t type = zuq_ctx_get_volume_type_internal(h.ctx, p.id);
		ASSERT_TRUE(type);
		EXPECT_STREQ(type->properties->name, p.name);
		/* The host's lookup serves only its own ids. */
		EXPECT_EQ(zuq_ctx_get_volume_type(h.ctx, p.id), nullptr);
		// The reverse lookup does report private ids, although the host's lookup by id does not
		// serve them.
		EXPECT_EQ(zuq_ctx_get_volume_type_id(h.ctx, type), p.id);
		/* Logged through the logger opened before them. */
		EXPECT_EQ(h.count_lines(registered(p.name)), 1);
	}
	for (uint8_t id = 0; id < ZUQ_VOLUME_TYPE_MAX_USER; id++)
		EXPECT_EQ(zuq_ctx_get_volume_type_internal(h.ctx, id), nullptr);
	// The first id past the table gives null as well.
	EXPECT_EQ(zuq_ctx_get_volume_type_internal(h.ctx, ZUQ_VOLUME_TYPE_MAX), nullptr);
}

TEST(CtxRegistry, RegisterGetUnregisterHostType)
{
	test::host_ctx h(false);
	zuq_volume_properties props = make_props("test type");

	ASSERT_EQ(zuq_ctx_register_volume_type(h.ctx, 3, &props), 0);
	EXPECT_EQ(h.count_lines(registered("test type")), 1);

	zuq_volume_type_t type = zuq_ctx_get_volume_type(h.ctx, 3);
	ASSERT_TRUE(type);
	// The type refers to the caller's own structure, not to a copy of it.
	EXPECT_EQ(type->properties, &props);
	EXPECT_EQ(zuq_ctx_get_volume_type_internal(h.ctx, 3), type);
	EXPECT_EQ(zuq_ctx_get_volume_type_id(h.ctx, type), 3);

	zuq_ctx_unregister_volume_type(h.ctx, 3);
	EXPECT_EQ(zuq_ctx_get_volume_type(h.ctx, 3), nullptr);
	/* A free slot is left as it is. */
	zuq_ctx_unregister_volume_type(h.ctx, 3);

	/* The slot can be taken again. */
	EXPECT_EQ(zuq_ctx_register_volume_type(h.ctx, 3, &props), 0);
}

// The two forms differ in how they refuse a bad id: the host form does so silently, the internal
// form logs a failure.
enum class reg_form { host, internal };

// One bad registration and how it must be refused. A null spoil leaves the properties valid, so
// that the id or a null argument is the only thing wrong.
struct refusal_case {
	const char *what;
	reg_form form;
	int type_id;
	bool null_ctx;
	bool null_props;
	void (*spoil)(zuq_volume_properties &p);
	bool logs_failure; /* else nothing is logged at all */

	// Makes gtest print the description of a case instead of its raw bytes.
	friend void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.what; }
};

class CtxRegistryRefusal : public ::testing::TestWithParam<refusal_case>
{
};

TEST_P(CtxRegistryRefusal, ReturnsEinvalAndLogsAsSpecified)
{
	const refusal_case &c = GetParam();
	test::host_ctx h(false);
	zuq_volume_properties props = make_props("refused");
	if (c.spoil)
		c.spoil(props);
	// Creation has already logged the private types; clearing leaves only what the refused call
	// writes.
	h.log.clear();

	// Only the argument is replaced by null; h.ctx stays valid for checking the slots afterwards.
	zuq_ctx_t ctx = c.null_ctx ? nullptr : h.ctx;
	const zuq_volume_properties *p = c.null_props ? nullptr : &props;
	int ret = c.form == reg_form::host
	                  ? zuq_ctx_register_volume_type(ctx, uint8_t(c.type_id), p)
	                  : zuq_ctx_register_volume_type_internal(ctx, uint8_t(c.type_id), p,
	                                                          nullptr);

	EXPECT_EQ(ret, -22);
	if (c.logs_failure) {
		// Fatal on mismatch, because the next lines read element 0.
		ASSERT_EQ(h.log.lines().size(), 1u);
		EXPECT_EQ(h.log.lines()[0].text, failed("refused"));
		EXPECT_EQ(h.log.lines()[0].level, log_err);
	} else {
		EXPECT_TRUE(h.log.lines().empty());
	}
	/* No slot changed. */
	for (uint8_t id = 0; id < ZUQ_VOLUME_TYPE_MAX_USER; id++)
		EXPECT_EQ(zuq_ctx_get_volume_type(h.ctx, id), nullptr);
	// Matters most for the case that aims at the taken private slot: the type registered first
	// must still be there under its own name.
	ASSERT_TRUE(zuq_ctx_get_volume_type_internal(h.ctx, ZUQ_VOLUME_TYPE_CORE));
	EXPECT_STREQ(
	        zuq_ctx_get_volume_type_internal(h.ctx, ZUQ_VOLUME_TYPE_CORE)->properties->name,
	        "ZUQ_Core");
}

// A wrong id in the host form and a null argument log nothing, while a taken slot, an id past the
// table in the internal form and incomplete properties do. The atomic case fails because it claims
// atomic_writes without a submit_metadata operation.
INSTANTIATE_TEST_SUITE_P(
        Table, CtxRegistryRefusal,
        ::testing::Values(
                refusal_case{"host form, private id", reg_form::host, 8, false, false, nullptr,
                             false},
                refusal_case{"host form, id 255", reg_form::host, 255, false, false, nullptr,
                             false},
                refusal_case{"internal form, taken private slot", reg_form::internal, 8, false,
                             false, nullptr, true},
                refusal_case{"internal form, id 11", reg_form::internal, 11, false, false, nullptr,
                             true},
                refusal_case{"no submit_io", reg_form::host, 0, false, false,
                             [](zuq_volume_properties &p) { p.ops.submit_io = nullptr; }, true},
                refusal_case{"no get_length", reg_form::host, 0, false, false,
                             [](zuq_volume_properties &p) { p.ops.get_length = nullptr; }, true},
                refusal_case{"atomic without submit_metadata", reg_form::host, 0, false, false,
                             [](zuq_volume_properties &p) { p.caps.atomic_writes = 1; }, true},
                refusal_case{"internal form, null context", reg_form::internal, 0, true, false,
                             nullptr, false},
                refusal_case{"internal form, null properties", reg_form::internal, 0, false, true,
                             nullptr, false}),
        [](const auto &info) {
	        // Test names may hold only letters, digits and underscores, so "host form, id 255"
	        // becomes "host_form__id_255". The descriptions must stay distinct after this change.
	        std::string n = info.param.what;
	        for (char &ch : n)
		        if (!isalnum((unsigned char)ch))
			        ch = '_';
	        return n;
        });

TEST(CtxRegistry, TakenHostSlotKeepsTheFirstType)
{
	test::host_ctx h(false);
	zuq_volume_properties first = make_props("first");
	zuq_volume_properties second = make_props("second");

	ASSERT_EQ(zuq_ctx_register_volume_type(h.ctx, 0, &first), 0);
	zuq_volume_type_t type = zuq_ctx_get_volume_type(h.ctx, 0);

	// A taken slot is not overwritten: the same type handle and the first properties must still be
	// found below.
	EXPECT_EQ(zuq_ctx_register_volume_type(h.ctx, 0, &second), -22);
	EXPECT_EQ(h.count_lines(failed("second")), 1);
	EXPECT_EQ(zuq_ctx_get_volume_type(h.ctx, 0), type);
	EXPECT_EQ(type->properties, &first);
}

TEST(CtxRegistry, UnregisterPrivateAndOutOfRangeIds)
{
	test::host_ctx h(false);

	// Id 11 is the first past the table and 255 the largest a uint8_t holds; both are ignored and
	// the private types stay.
	zuq_ctx_unregister_volume_type(h.ctx, 11);
	zuq_ctx_unregister_volume_type(h.ctx, 255);
	for (uint8_t id = ZUQ_VOLUME_TYPE_CORE; id < ZUQ_VOLUME_TYPE_MAX; id++)
		EXPECT_TRUE(zuq_ctx_get_volume_type_internal(h.ctx, id));

	// Unregistering does accept a private id, and it empties that slot alone.
	zuq_ctx_unregister_volume_type(h.ctx, ZUQ_VOLUME_TYPE_CACHE);
	EXPECT_EQ(zuq_ctx_get_volume_type_internal(h.ctx, ZUQ_VOLUME_TYPE_CACHE), nullptr);
	EXPECT_TRUE(zuq_ctx_get_volume_type_internal(h.ctx, ZUQ_VOLUME_TYPE_CORE));
	EXPECT_TRUE(zuq_ctx_get_volume_type_internal(h.ctx, ZUQ_VOLUME_TYPE_COMPOSITE));
}

// Both contexts have a type with id 0, but a type handle belongs to the context it was registered
// in, so b does not recognise the one from a.
TEST(CtxRegistry, TypeIdOfForeignOrNullTypeIsMinusOne)
{
	test::host_ctx a, b;

	zuq_volume_type_t type_of_a = zuq_ctx_get_volume_type(a.ctx, 0);
	ASSERT_TRUE(type_of_a);
	EXPECT_EQ(zuq_ctx_get_volume_type_id(a.ctx, type_of_a), 0);
	EXPECT_EQ(zuq_ctx_get_volume_type_id(b.ctx, type_of_a), -1);
	/* Free slots hold NULL: it must not match one. */
	EXPECT_EQ(zuq_ctx_get_volume_type_id(a.ctx, nullptr), -1);
}

TEST(CtxRegistry, VolumeCreateByHostId)
{
	test::host_ctx h;
	test::str_uuid uuid("vol0");
	zuq_volume_t volume = nullptr;

	// A private id is refused just like the free id 5, and neither call touches the output
	// pointer.
	EXPECT_EQ(zuq_ctx_volume_create(h.ctx, &volume, &uuid.uuid, ZUQ_VOLUME_TYPE_COMPOSITE),
	          -22);
	EXPECT_EQ(zuq_ctx_volume_create(h.ctx, &volume, &uuid.uuid, 5), -22);
	EXPECT_EQ(volume, nullptr);

	// The id of the RAM volume type is 0, as the comparison with slot 0 below shows.
	ASSERT_EQ(zuq_ctx_volume_create(h.ctx, &volume, &uuid.uuid, cache_bdev::ram_volume_type_id),
	          0);
	EXPECT_EQ(zuq_volume_get_type(volume), zuq_ctx_get_volume_type(h.ctx, 0));
	/* The volume keeps a copy of its own. */
	const zuq_volume_uuid *own = zuq_volume_get_uuid(volume);
	// Another address with the same size and content, so the caller's identifier need not outlive
	// the call.
	EXPECT_NE(own->data, uuid.uuid.data);
	EXPECT_EQ(own->size, uuid.uuid.size);
	EXPECT_STREQ(static_cast<const char *>(own->data), "vol0");
	zuq_volume_destroy(volume);
}

// Global because the deinit callback is a lambda without captures.
int g_deinit_calls;

TEST(CtxRegistry, TeardownUnregistersHostTypes)
{
	// Declared outside the block so that it is still there when the teardown of h calls deinit
	// through it.
	zuq_volume_properties props = make_props("with deinit");
	props.deinit = [] { g_deinit_calls++; };
	g_deinit_calls = 0;
	{
		test::host_ctx h(false);
		ASSERT_EQ(zuq_ctx_register_volume_type(h.ctx, 7, &props), 0);
		// The extra reference is given back at once; deinit must wait for the last one, which h
		// drops at the end of the block.
		zuq_ctx_get(h.ctx);
		zuq_ctx_put(h.ctx);
		EXPECT_EQ(g_deinit_calls, 0);
	}
	EXPECT_EQ(g_deinit_calls, 1);
}

} // namespace
