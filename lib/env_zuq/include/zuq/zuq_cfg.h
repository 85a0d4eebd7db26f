/* Configuration limits of the zuq engine. */
#ifndef ZUQ_CFG_H
#define ZUQ_CFG_H

/* Cores per cache; a core id of ZUQ_CORE_MAX means no core. */
#define ZUQ_CONFIG_MAX_CORES 4096
#define ZUQ_CORE_MAX         ZUQ_CONFIG_MAX_CORES
#define ZUQ_CORE_ID_MIN      0
#define ZUQ_CORE_ID_MAX      (ZUQ_CORE_MAX - 1)
#define ZUQ_CORE_ID_INVALID  ZUQ_CORE_MAX

/* Name buffers; a name of exactly this size has no terminator. */
#define ZUQ_CACHE_NAME_SIZE 32
#define ZUQ_CORE_NAME_SIZE  32

/* Host data kept with each core's configuration. */
#define ZUQ_CORE_USER_DATA_SIZE 64

/* IO classes (user partitions), ids ZUQ_IO_CLASS_ID_MIN .. ZUQ_IO_CLASS_ID_MAX. */
#define ZUQ_CONFIG_MAX_IO_CLASSES 33
#define ZUQ_USER_IO_CLASS_MAX     ZUQ_CONFIG_MAX_IO_CLASSES
#define ZUQ_IO_CLASS_ID_MIN       0
#define ZUQ_IO_CLASS_ID_MAX       (ZUQ_USER_IO_CLASS_MAX - 1)
/* Bytes of a class name, its terminator included. */
#define ZUQ_IO_CLASS_NAME_MAX 1024

/* Core sequence numbers; 0 means none. */
#define ZUQ_SEQ_NO_INVALID 0
#define ZUQ_SEQ_NO_MIN     1
#define ZUQ_SEQ_NO_MAX     65535

#endif /* ZUQ_CFG_H */
