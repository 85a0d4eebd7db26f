/* The stored per-line record of the ACP policy. */
#ifndef ACP_STRUCTS_H
#define ACP_STRUCTS_H

#include <stdint.h>

struct acp_cleaning_policy_meta {
	uint8_t dirty : 1; /* counted in its chunk */
};

#endif /* ACP_STRUCTS_H */
