/* Pipelines. The cursor always moves before a handler runs, so a handler
 * that queues the pipeline again never reruns itself, and the request is
 * queued at most once at a time. */
#include "utils/utils_pipeline.h"

#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_env.h"
#include "zuq_request.h"

struct zuq_pipeline {
	const struct zuq_pipeline_properties *properties;
	struct zuq_request *req;
	// Index of the step to run next; during a for-each it stays on that step until the argument
	// terminator is read.
	int next_step;
	int next_arg;
	bool finish;
	int error;
	void *priv;
};

namespace
{

void _zuq_pipeline_run_finish(struct zuq_pipeline *pipeline)
{
	// Last use of the pipeline in this run, since it may be destroyed once the callback has been
	// called.
	pipeline->properties->finish(pipeline, pipeline->priv, pipeline->error);
}

int _zuq_pipeline_run_step(struct zuq_request *req)
{
	auto *pipeline = static_cast<struct zuq_pipeline *>(req->priv);
	const struct zuq_pipeline_step *step;
	struct zuq_pipeline_arg *arg;

	if (pipeline->finish) {
		_zuq_pipeline_run_finish(pipeline);
		return 0;
	}

	// Goes round only past steps that run no handler: a false predicate or a spent for-each. After
	// a handler the code returns at once, as the request may already be queued again.
	while (true) {
		/* A table without its terminator. */
		ENV_BUG_ON(pipeline->next_step >= ZUQ_PIPELINE_STEPS_MAX);
		step = &pipeline->properties->steps[pipeline->next_step];
		switch (step->type) {
		case zuq_pipeline_step_single:
			pipeline->next_step++;
			step->hndl(pipeline, pipeline->priv,
			           const_cast<struct zuq_pipeline_arg *>(&step->arg));
			return 0;
		case zuq_pipeline_step_conditional:
			pipeline->next_step++;
			if (step->pred(pipeline, pipeline->priv,
			               const_cast<struct zuq_pipeline_arg *>(&step->arg))) {
				step->hndl(pipeline, pipeline->priv,
				           const_cast<struct zuq_pipeline_arg *>(&step->arg));
				return 0;
			}
			continue;
		case zuq_pipeline_step_foreach:
			// With args {A, B, terminator} the first run calls the handler with A and the second
			// with B; the third reads index 2, resets next_arg to 0 and goes on to the following
			// step in the same call.
			arg = &step->args[pipeline->next_arg++];
			if (arg->type == zuq_pipeline_arg_terminator) {
				pipeline->next_arg = 0;
				pipeline->next_step++;
				continue;
			}
			step->hndl(pipeline, pipeline->priv, arg);
			return 0;
		case zuq_pipeline_step_terminator:
			// Reached without zuq_pipeline_finish, so error is still the 0 set at creation.
			_zuq_pipeline_run_finish(pipeline);
			return 0;
		default:
			ENV_BUG();
		}
	}
}

constexpr struct zuq_io_if _zuq_pipeline_io_if = {
        .read = _zuq_pipeline_run_step,
        .write = _zuq_pipeline_run_step,
        .name = NULL,
};

} // namespace

int zuq_pipeline_create(zuq_pipeline_t *pipeline, zuq_cache_t cache,
                        const struct zuq_pipeline_properties *properties)
{
	struct zuq_pipeline *tmp;
	struct zuq_request *req;

	/* Without a management queue there is nothing to run the steps. */
	if (!cache->mngt_queue)
		return -ZUQ_ERR_INVAL;

	// The spare ZUQ_PIPELINE_ALIGNMENT bytes leave room to round priv up. Zero filling also gives
	// next_arg its 0 and, without a private area, priv its NULL.
	tmp = static_cast<struct zuq_pipeline *>(
	        env_vzalloc(sizeof(*tmp) + ZUQ_PIPELINE_ALIGNMENT + properties->priv_size));
	if (!tmp)
		return -ZUQ_ERR_NO_MEM;

	if (properties->priv_size) {
		uintptr_t end = reinterpret_cast<uintptr_t>(tmp + 1);

		// Rounds up to a multiple of 64: an end of 0x1038 becomes 0x1040, and 0x1040 stays.
		tmp->priv = reinterpret_cast<void *>((end + ZUQ_PIPELINE_ALIGNMENT - 1) &
		                                     ~uintptr_t(ZUQ_PIPELINE_ALIGNMENT - 1));
	}

	req = zuq_req_new(cache->mngt_queue, NULL, 0, 0, ZUQ_READ);
	if (!req) {
		env_vfree(tmp);
		return -ZUQ_ERR_NO_MEM;
	}

	tmp->properties = properties;
	tmp->req = req;
	tmp->next_step = 0;
	tmp->finish = false;
	tmp->error = 0;

	req->info.internal = true;
	req->io_if = &_zuq_pipeline_io_if;
	req->priv = tmp;

	*pipeline = tmp;
	return 0;
}

// Frees the private area too, as part of the same block, but not a pointer given to
// zuq_pipeline_set_priv.
void zuq_pipeline_destroy(zuq_pipeline_t pipeline)
{
	ENV_BUG_ON(!pipeline);

	zuq_req_put(pipeline->req);
	env_vfree(pipeline);
}

void *zuq_pipeline_get_priv(zuq_pipeline_t pipeline)
{
	return pipeline->priv;
}

void zuq_pipeline_set_priv(zuq_pipeline_t pipeline, void *priv)
{
	pipeline->priv = priv;
}

void zuq_pipeline_next(zuq_pipeline_t pipeline)
{
	zuq_engine_push_req_front(pipeline->req, false);
}

void zuq_pipeline_finish(zuq_pipeline_t pipeline, int error)
{
	// Both fields are set before the push, because the step runner reads them as soon as the
	// request runs.
	pipeline->finish = true;
	pipeline->error = error;
	zuq_engine_push_req_front(pipeline->req, false);
}

int zuq_pipeline_arg_get_int(zuq_pipeline_arg_t arg)
{
	ENV_BUG_ON(arg->type != zuq_pipeline_arg_int);

	return arg->val.i;
}
