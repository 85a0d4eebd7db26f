/* Pipelines: a long operation as a table of asynchronous steps, carried by
 * one internal request through the cache's management queue. Every step
 * handler ends with exactly one zuq_pipeline_next or zuq_pipeline_finish,
 * before it returns or later from the completion of the work it started. */
#ifndef UTILS_PIPELINE_H
#define UTILS_PIPELINE_H

#include "zuq/zuq_types.h"

/* The private area starts at a multiple of this. It must stay a power of two, as the rounding
   masks with the value minus one. */
#define ZUQ_PIPELINE_ALIGNMENT 64

typedef struct zuq_pipeline *zuq_pipeline_t;

/* A single step runs its handler once, a for-each once per argument, and a conditional one only if
   its predicate holds; the terminator calls the finish callback instead of a handler. */
enum zuq_pipeline_step_type {
	zuq_pipeline_step_single = 0,
	zuq_pipeline_step_foreach = 1,
	zuq_pipeline_step_conditional = 2,
	zuq_pipeline_step_terminator = 3,
};

/* Tells which member of val is in use: i for int, p for ptr. The runner looks at the type only in
   a for-each, to find the terminator. */
enum zuq_pipeline_arg_type {
	zuq_pipeline_arg_none = 0,
	zuq_pipeline_arg_int = 1,
	zuq_pipeline_arg_ptr = 2,
	zuq_pipeline_arg_terminator = 3,
};

struct zuq_pipeline_arg {
	enum zuq_pipeline_arg_type type;
	union {
		int i;
		void *p;
	} val;
};

typedef struct zuq_pipeline_arg *zuq_pipeline_arg_t;

/* priv is read from the pipeline at each call, so a pointer set by one step reaches the next. arg
   points into the user's table, which other pipelines may share, so handlers must not write to it. */
typedef void (*zuq_pipeline_step_hndl_t)(zuq_pipeline_t pipeline, void *priv,
                                         zuq_pipeline_arg_t arg);

/* Must not queue the pipeline itself: on true the handler runs in the same call and does that, on
   false the runner goes straight on to the next step. */
typedef bool (*zuq_pipeline_cond_step_predicate_t)(zuq_pipeline_t pipeline, void *priv,
                                                   zuq_pipeline_arg_t arg);

/* error is 0 when the table ran to its terminator, otherwise the value given to
   zuq_pipeline_finish. A priv inside the pipeline's own block is gone once the pipeline is
   destroyed. */
typedef void (*zuq_pipeline_finish_t)(zuq_pipeline_t pipeline, void *priv, int error);

/* The runner calls hndl, and pred in a conditional step, without a NULL check, so a hand-written
   entry must fill what its type needs. */
struct zuq_pipeline_step {
	enum zuq_pipeline_step_type type;
	zuq_pipeline_step_hndl_t hndl;
	zuq_pipeline_cond_step_predicate_t pred;
	union {
		struct zuq_pipeline_arg arg;   /* single and conditional steps */
		struct zuq_pipeline_arg *args; /* for-each: ends with a terminator */
	};
};

/* Steps of the longest table, terminator included. A fixed array rather
 * than a flexible one: a static flexible array cannot be initialised in
 * standard C++, and a table that outgrows it fails to compile. */
#define ZUQ_PIPELINE_STEPS_MAX 32

/* Constant tables of the user; they outlive every pipeline made from them. */
struct zuq_pipeline_properties {
	/* Bytes of zero-filled private area; with 0 the handlers get a NULL priv until
	   zuq_pipeline_set_priv is called. */
	uint32_t priv_size;
	/* Required: it is called without a NULL check. */
	zuq_pipeline_finish_t finish;
	/* The terminator must be written out. Entries left out are zero, and type 0 is a single step
	   with a NULL handler, not an end. */
	struct zuq_pipeline_step steps[ZUQ_PIPELINE_STEPS_MAX];
};

/* The handler still gets a valid arg pointer, of type none. The fields are named in the order of
   their declaration, as C++ demands of designated initialisers. */
#define ZUQ_PL_STEP(_hndl)                                                                         \
	{                                                                                          \
		.type = zuq_pipeline_step_single, .hndl = _hndl, .pred = NULL,                     \
		.arg = {.type = zuq_pipeline_arg_none,                                             \
			.val = {.p = NULL} }                                                       \
	}

/* The handler fetches the number with zuq_pipeline_arg_get_int, which stops on an argument of
   another type. */
#define ZUQ_PL_STEP_ARG_INT(_hndl, _int)                                                           \
	{                                                                                          \
		.type = zuq_pipeline_step_single, .hndl = _hndl, .pred = NULL,                     \
		.arg = {.type = zuq_pipeline_arg_int,                                              \
			.val = {.i = _int} }                                                       \
	}

/* Only the pointer is kept in the table, so its target must live as long as pipelines use the
   table. */
#define ZUQ_PL_STEP_ARG_PTR(_hndl, _ptr)                                                           \
	{                                                                                          \
		.type = zuq_pipeline_step_single, .hndl = _hndl, .pred = NULL,                     \
		.arg = {.type = zuq_pipeline_arg_ptr,                                              \
			.val = {.p = _ptr} }                                                       \
	}

/* _args must end with ZUQ_PL_ARG_TERMINATOR, even when empty; then no handler runs. Each element
   has a run of its own, so the next one waits for zuq_pipeline_next, and zuq_pipeline_finish drops
   those that are left. */
#define ZUQ_PL_STEP_FOREACH(_hndl, _args)                                                          \
	{                                                                                          \
		.type = zuq_pipeline_step_foreach, .hndl = _hndl, .pred = NULL, .args = _args      \
	}

/* When _pred returns false, _hndl is skipped and the pipeline moves on without being queued again. */
#define ZUQ_PL_STEP_COND(_pred, _hndl)                                                             \
	{                                                                                          \
		.type = zuq_pipeline_step_conditional, .hndl = _hndl, .pred = _pred,               \
		.arg = {.type = zuq_pipeline_arg_none,                                             \
			.val = {.p = NULL} }                                                       \
	}

/* The predicate and the handler both receive _int, through the same argument. */
#define ZUQ_PL_STEP_COND_ARG_INT(_pred, _hndl, _int)                                               \
	{                                                                                          \
		.type = zuq_pipeline_step_conditional, .hndl = _hndl, .pred = _pred,               \
		.arg = {.type = zuq_pipeline_arg_int,                                              \
			.val = {.i = _int} }                                                       \
	}

#define ZUQ_PL_STEP_COND_ARG_PTR(_pred, _hndl, _ptr)                                               \
	{                                                                                          \
		.type = zuq_pipeline_step_conditional, .hndl = _hndl, .pred = _pred,               \
		.arg = {.type = zuq_pipeline_arg_ptr,                                              \
			.val = {.p = _ptr} }                                                       \
	}

/* Ends the table with success: the finish callback gets error 0 and the NULL handler is not
   called. */
#define ZUQ_PL_STEP_TERMINATOR()                                                                   \
	{                                                                                          \
		.type = zuq_pipeline_step_terminator, .hndl = NULL, .pred = NULL,                  \
		.arg = {.type = zuq_pipeline_arg_none,                                             \
			.val = {.p = NULL} }                                                       \
	}

#define ZUQ_PL_ARG_NONE()                                                                          \
	{                                                                                          \
		.type = zuq_pipeline_arg_none, .val = {.p = NULL }                                 \
	}
#define ZUQ_PL_ARG_INT(_int)                                                                       \
	{                                                                                          \
		.type = zuq_pipeline_arg_int, .val = {.i = _int }                                  \
	}
#define ZUQ_PL_ARG_PTR(_ptr)                                                                       \
	{                                                                                          \
		.type = zuq_pipeline_arg_ptr, .val = {.p = _ptr }                                  \
	}
/* Only for the array of a for-each; a table of steps ends with ZUQ_PL_STEP_TERMINATOR. */
#define ZUQ_PL_ARG_TERMINATOR()                                                                    \
	{                                                                                          \
		.type = zuq_pipeline_arg_terminator, .val = {.p = NULL }                           \
	}

/* The return leaves the calling handler, which must therefore return void. It keeps the handler
   from touching a pipeline whose next step may already be running. */
#define ZUQ_PL_NEXT_RET(pipeline)                                                                  \
	do {                                                                                       \
		zuq_pipeline_next(pipeline);                                                       \
		return;                                                                            \
	} while (0)

/* An error of 0 is allowed and ends the pipeline early as a success. */
#define ZUQ_PL_FINISH_RET(pipeline, error)                                                         \
	do {                                                                                       \
		zuq_pipeline_finish(pipeline, error);                                              \
		return;                                                                            \
	} while (0)

/* error is expanded twice, so pass a variable rather than a call. With -ZUQ_ERR_NO_MEM the
   remaining steps are skipped and the finish callback gets that value; with 0 the next step is
   queued. */
#define ZUQ_PL_NEXT_ON_SUCCESS_RET(pipeline, error)                                                \
	do {                                                                                       \
		if (error)                                                                         \
			zuq_pipeline_finish(pipeline, error);                                      \
		else                                                                               \
			zuq_pipeline_next(pipeline);                                               \
		return;                                                                            \
	} while (0)

/* 0, -ZUQ_ERR_NO_MEM (nothing left allocated), or -ZUQ_ERR_INVAL when the
 * cache has no management queue to run on. */
int zuq_pipeline_create(zuq_pipeline_t *pipeline, zuq_cache_t cache,
                        const struct zuq_pipeline_properties *properties);

/* Only after the finish callback has been called, or before the first
 * next or finish. */
void zuq_pipeline_destroy(zuq_pipeline_t pipeline);

void *zuq_pipeline_get_priv(zuq_pipeline_t pipeline);

/* The allocated area, if any, stays allocated and unused. */
void zuq_pipeline_set_priv(zuq_pipeline_t pipeline, void *priv);

/* Never runs the step inside the call: the request is queued with the
 * host's asynchronous kick. */
void zuq_pipeline_next(zuq_pipeline_t pipeline);

/* Drops the remaining steps, also in the middle of a for-each. The finish callback runs later,
   from the queued request. */
void zuq_pipeline_finish(zuq_pipeline_t pipeline, int error);

int zuq_pipeline_arg_get_int(zuq_pipeline_arg_t arg);

#endif /* UTILS_PIPELINE_H */
