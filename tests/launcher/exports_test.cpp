/* The executable's dynamic symbol table defines exactly the listed exports. */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace
{

// A file that cannot be opened gives an empty string, which the ELF reader reports as a failure
// and the list reader turns into an empty set.
std::string slurp(const char *path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/* Names of the defined symbols of every SHT_DYNSYM section. */
std::set<std::string> defined_dynamic_symbols(const std::string &elf)
{
	std::set<std::string> names;
	// Turns a file offset into a pointer and records a failure if the range ends past the file;
	// ending exactly at its size is fine.
	auto at = [&](size_t off, size_t len) {
		EXPECT_LE(off + len, elf.size());
		return elf.data() + off;
	};
	// The size comes first, because the header fields are read straight from the buffer.
	if (elf.size() < sizeof(Elf64_Ehdr)) {
		ADD_FAILURE() << "not an ELF file";
		return names;
	}
	const auto *eh = (const Elf64_Ehdr *)elf.data();
	EXPECT_EQ(memcmp(eh->e_ident, ELFMAG, SELFMAG), 0);
	EXPECT_EQ(eh->e_ident[EI_CLASS], ELFCLASS64);
	// The section headers are indexed as an array of Elf64_Shdr below, which works only if the
	// file uses the same entry size.
	EXPECT_EQ(eh->e_shentsize, sizeof(Elf64_Shdr));
	const auto *sh = (const Elf64_Shdr *)at(eh->e_shoff, eh->e_shnum * sizeof(Elf64_Shdr));
	for (unsigned i = 0; i < eh->e_shnum; i++) {
		if (sh[i].sh_type != SHT_DYNSYM)
			continue;
		// For a symbol table, sh_link is the index of the string table that its st_name offsets
		// point into.
		const Elf64_Shdr &strtab = sh[sh[i].sh_link];
		const char *str = at(strtab.sh_offset, strtab.sh_size);
		const auto *sym = (const Elf64_Sym *)at(sh[i].sh_offset, sh[i].sh_size);
		// Entry 0 is the reserved null symbol in every ELF symbol table.
		for (size_t k = 1; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
			// An undefined symbol is an import that another library provides, not an export.
			if (sym[k].st_shndx == SHN_UNDEF)
				continue;
			names.insert(str + sym[k].st_name);
		}
	}
	return names;
}

/* Names in the linker dynamic list: each name ends with ';', comments are
 * left out. */
std::set<std::string> listed_exports(const std::string &text)
{
	std::set<std::string> names;
	std::string word;
	for (size_t i = 0; i < text.size(); i++) {
		if (text.compare(i, 2, "/*") == 0) {
			size_t end = text.find("*/", i + 2);
			EXPECT_NE(end, std::string::npos) << "unterminated comment";
			i = end == std::string::npos ? text.size() : end + 1;
			word.clear();
			continue;
		}
		char c = text[i];
		if (isalnum((unsigned char)c) || c == '_') {
			word += c;
		} else if (c == ';') {
			// The word is empty after a closing brace, so the final "};" of a list adds no name.
			if (!word.empty())
				names.insert(word);
			word.clear();
		} else if (!isspace((unsigned char)c)) {
			// Other punctuation drops the word before it, so a label such as "global:" is not
			// taken for a name. White space does not, so "foo ;" still gives "foo".
			word.clear();
		}
	}
	return names;
}

} // namespace

TEST(Exports, DynamicSymbolsAreExactlyTheListedOnes)
{
	const std::set<std::string> listed = listed_exports(slurp(VREX_TGT_EXPORTS));
	const std::set<std::string> defined = defined_dynamic_symbols(slurp(VREX_TGT_PATH));

	// Compared in both directions and gathered first, so that one failure names all the offending
	// symbols at once.
	std::vector<std::string> unlisted, missing;
	for (auto &n : defined)
		if (!listed.count(n))
			unlisted.push_back(n);
	for (auto &n : listed)
		if (!defined.count(n))
			missing.push_back(n);
	EXPECT_TRUE(unlisted.empty())
	        << "exported but not listed: " << ::testing::PrintToString(unlisted);
	EXPECT_TRUE(missing.empty())
	        << "listed but not defined: " << ::testing::PrintToString(missing);
}

TEST(Exports, IsalFunctionsAreListed)
{
	// Only the list is searched here; that the executable really defines these names follows from
	// the comparison in DynamicSymbolsAreExactlyTheListedOnes. The same goes for the tests below.
	const std::set<std::string> listed = listed_exports(slurp(VREX_TGT_EXPORTS));
	for (const char *fn :
	     {"crc16_t10dif", "crc16_t10dif_copy", "crc32_iscsi", "isal_deflate_init",
	      "isal_deflate_reset", "isal_deflate", "isal_inflate_init", "isal_inflate_reset",
	      "isal_inflate", "xor_gen", "crc64_rocksoft_refl"})
		EXPECT_TRUE(listed.count(fn)) << fn;
}

TEST(Exports, CacheLifeOfTheHostIsListed)
{
	const std::set<std::string> listed = listed_exports(slurp(VREX_TGT_EXPORTS));
	for (const char *fn :
	     {"zuq_mngt_cache_start", "zuq_mngt_cache_set_mngt_queue", "zuq_mngt_cache_attach",
	      "zuq_mngt_get_ram_needed", "zuq_mngt_cache_add_core", "zuq_mngt_cache_stop",
	      "zuq_mngt_cache_load", "zuq_mngt_cache_remove_core", "zuq_mngt_cache_set_mode",
	      "zuq_mngt_core_set_seq_cutoff_threshold_all",
	      "zuq_mngt_core_set_seq_cutoff_policy_all",
	      "zuq_mngt_core_set_seq_cutoff_promotion_count_all"})
		EXPECT_TRUE(listed.count(fn)) << fn;
}

TEST(Exports, FlushIsListed)
{
	const std::set<std::string> listed = listed_exports(slurp(VREX_TGT_EXPORTS));
	EXPECT_TRUE(listed.count("zuq_mngt_cache_flush"));
}

TEST(Exports, CleanerFunctionsAreListed)
{
	const std::set<std::string> listed = listed_exports(slurp(VREX_TGT_EXPORTS));
	for (const char *fn : {"zuq_cleaner_run", "zuq_cleaner_set_cmpl", "zuq_cleaner_set_priv",
	                       "zuq_cleaner_get_priv", "zuq_cleaner_get_cache"})
		EXPECT_TRUE(listed.count(fn)) << fn;
}

TEST(Exports, StatisticsFunctionsAreListed)
{
	const std::set<std::string> listed = listed_exports(slurp(VREX_TGT_EXPORTS));
	for (const char *fn : {"zuq_core_stats_initialize", "zuq_stats_collect_core"})
		EXPECT_TRUE(listed.count(fn)) << fn;
	// These must stay off the list. Since the table has to equal the list, exporting one of them
	// by accident would also fail the exact comparison.
	for (const char *fn : {"zuq_stats_collect_cache", "zuq_stats_collect_part_core",
	                       "zuq_stats_collect_part_cache"})
		EXPECT_FALSE(listed.count(fn)) << fn;
}
