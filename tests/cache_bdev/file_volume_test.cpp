/*
 * Checks a volume backed by a regular file, using a fresh temporary file per test. The path serves
 * as the volume's uuid, so creating a volume only names the file and opening it is where a bad
 * path shows up. One test compares volume I/O with what the file itself holds, the other goes
 * through opens that must fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "bdev_file_volume.h"
#include "test_host.h"

namespace
{

constexpr uint32_t KiB = 1024;

class FileVolume : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/zuq_file_volume_XXXXXX";
		// mkstemp rewrites the X's in place, so tmpl holds the real path only after this call.
		fd = mkstemp(tmpl);
		ASSERT_GE(fd, 0);
		path = tmpl;
		/* A partial last sector is not part of the volume. */
		ASSERT_EQ(ftruncate(fd, 256 * KiB + 100), 0);
	}
	void TearDown() override
	{
		close(fd);
		unlink(path.c_str());
	}

	test::host_ctx h;
	std::string path;
	int fd = -1;
};

TEST_F(FileVolume, WritesReachTheFileAndReadBack)
{
	test::str_uuid uuid(path);
	zuq_volume_t v = nullptr;
	ASSERT_EQ(zuq_ctx_volume_create(h.ctx, &v, &uuid.uuid, cache_bdev::file_volume_type_id), 0);
	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
	// The file has 262244 bytes; the odd 100 are dropped, leaving 262144.
	EXPECT_EQ(zuq_volume_get_length(v), 256 * KiB);
	EXPECT_EQ(zuq_volume_get_max_io_size(v), cache_bdev::file_volume_max_io_size);

	cache_bdev::data_buffer w(16 * KiB), r(16 * KiB);
	// Stamped 4 KiB into the buffer because the write below passes that same data offset.
	test::stamp_sectors(w.bytes() + 4 * KiB, 240 * KiB, 12 * KiB, 3);
	ASSERT_EQ(test::sync_write(v, 240 * KiB, 12 * KiB, w.get(), 4 * KiB), 0);
	ASSERT_EQ(test::sync_flush(v), 0);

	std::vector<uint8_t> raw(12 * KiB);
	// Reads through the fixture's own descriptor, so a matching error in the volume's read and
	// write paths cannot hide.
	ASSERT_EQ(pread(fd, raw.data(), raw.size(), 240 * KiB), ssize_t(raw.size()));
	EXPECT_TRUE(test::sectors_are(raw.data(), 240 * KiB, 12 * KiB, 3));

	ASSERT_EQ(test::sync_read(v, 240 * KiB, 12 * KiB, r.get()), 0);
	EXPECT_TRUE(test::sectors_are(r.bytes(), 240 * KiB, 12 * KiB, 3));

	/* Past the end, and without a buffer. */
	EXPECT_EQ(test::sync_write(v, 252 * KiB, 8 * KiB, w.get()), -EINVAL);
	EXPECT_EQ(test::sync_read(v, 0, 4 * KiB, nullptr), -EINVAL);
	/* No discard operation: the engine ends a discard with 0. */
	EXPECT_EQ(test::sync_io(v, test::submit_kind::discard, ZUQ_WRITE, 0, 4 * KiB), 0);

	zuq_volume_close(v);
	zuq_volume_destroy(v);
}

TEST_F(FileVolume, OpenFailures)
{
	const struct {
		std::string path;
		int expected;
	} cases[] = {{"/nonexistent/zuq", -ENOENT}, {"/tmp", -EISDIR}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		test::str_uuid uuid(c.path);
		zuq_volume_t v = nullptr;
		ASSERT_EQ(zuq_ctx_volume_create(h.ctx, &v, &uuid.uuid,
		                                cache_bdev::file_volume_type_id),
		          0);
		EXPECT_EQ(zuq_volume_open(v, nullptr), c.expected);
		// No close here, since the open failed.
		zuq_volume_destroy(v);
	}

	/* A uuid that is not a terminated string is no path. */
	zuq_volume_uuid raw{path.size(), path.data()};
	zuq_volume_t v = nullptr;
	ASSERT_EQ(zuq_ctx_volume_create(h.ctx, &v, &raw, cache_bdev::file_volume_type_id), 0);
	// The file exists, but size() leaves out the terminating NUL, hence -EINVAL.
	EXPECT_EQ(zuq_volume_open(v, nullptr), -EINVAL);
	zuq_volume_destroy(v);
}

} // namespace
