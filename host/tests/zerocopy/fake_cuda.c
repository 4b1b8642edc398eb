/* A stand-in for the NVIDIA driver library, built as libcuda.so.1 for the
 * zero-copy and encoder tests. Device memory is host memory: a device pointer
 * is the address of a host allocation whose rows are padded to FAKE_PITCH
 * bytes, so a copy that confuses widths and pitches lands bytes in the wrong
 * place. Every entry point counts its calls and can be told to fail; every
 * 2D copy is recorded; the fake_cuda_* functions are the tests' controls.
 * Besides the zero-copy table's entry points it carries the whole list
 * FFmpeg's CUDA loader insists on: the ones FFmpeg's CUDA device and frames
 * use (context push/pop, attributes, linear allocations, error names) work
 * on host memory too; the rest answer "not supported". With
 * FAKE_CUDA_PARTIAL the library lacks cuExternalMemoryGetMappedBuffer.
 *
 * GL interop: a texture name the test preset with fake_cuda_set_texture is
 * registered as that content; any other name must be a 2D texture of the
 * GL context current on the calling thread (R8, RG8 or RGBA8), and mapping
 * it reads its level 0 with glGetTexImage, as the GPU would see it after
 * the drawing issued before the map. */
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <ffnvcodec/dynlink_cuda.h>

#define EXPORT __attribute__((visibility("default")))
#define FAKE_PITCH 512
#define MAX_ALLOCS 4096
#define MAX_TEXTURES 16
#define MAX_COPIES 64
#define MAX_PUSHED 16
/* What cuDeviceGetAttribute reports as the texture alignment; FFmpeg's CUDA
 * frames align their rows to it. Differs from FAKE_PITCH on purpose. */
#define FAKE_TEXTURE_ALIGNMENT 256
#define NOT_SUPPORTED 801 /* CUDA_ERROR_NOT_SUPPORTED */

enum {
    F_INIT,
    F_DEVICE_GET,
    F_CTX_CREATE,
    F_CTX_SET_CURRENT,
    F_ALLOC_PITCH,
    F_FREE,
    F_MEMCPY2D,
    F_STREAM_SYNC,
    F_PRIORITY_RANGE,
    F_STREAM_CREATE,
    F_GL_REGISTER,
    F_MAP,
    F_UNMAP,
    F_MAPPED_ARRAY,
    F_UNREGISTER,
    F_IMPORT,
    F_MAPPED_BUFFER,
    F_DESTROY_EXT,
    F_PUSH,
    F_POP,
    F_ATTRIBUTE,
    F_ALLOC,
    F_COUNT
};

static const char* const kNames[F_COUNT] = {
    "cuInit",
    "cuDeviceGet",
    "cuCtxCreate_v2",
    "cuCtxSetCurrent",
    "cuMemAllocPitch_v2",
    "cuMemFree_v2",
    "cuMemcpy2DAsync_v2",
    "cuStreamSynchronize",
    "cuCtxGetStreamPriorityRange",
    "cuStreamCreateWithPriority",
    "cuGraphicsGLRegisterImage",
    "cuGraphicsMapResources",
    "cuGraphicsUnmapResources",
    "cuGraphicsSubResourceGetMappedArray",
    "cuGraphicsUnregisterResource",
    "cuImportExternalMemory",
    "cuExternalMemoryGetMappedBuffer",
    "cuDestroyExternalMemory",
    "cuCtxPushCurrent_v2",
    "cuCtxPopCurrent_v2",
    "cuDeviceGetAttribute",
    "cuMemAlloc_v2",
};

struct Alloc {
    unsigned char* base;
    size_t size;
    size_t width_bytes; /* as requested by cuMemAllocPitch_v2 */
    size_t rows;
};

struct Texture {
    unsigned image;
    unsigned char* data;
    size_t width_bytes;
    size_t rows;
};

/* A registered texture is a resource; its mapped array is the texture. */
struct CUgraphicsResource_st {
    struct Texture tex;
    int mapped;
    int gl;             /* read from GL at every map */
    unsigned gl_format; /* GL_RED, GL_RG or GL_RGBA */
};
struct CUarray_st {
    struct CUgraphicsResource_st* owner;
};
struct CUextMemory_st {
    unsigned long long size;
    int fd;
};
struct CUstream_st {
    int priority;
    unsigned flags;
};
struct CUctx_st {
    unsigned flags;
    int device;
};

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static long g_calls[F_COUNT];
static int g_fail_code[F_COUNT];
static int g_fail_times[F_COUNT]; /* < 0: every call */
static int g_fail_skip[F_COUNT];  /* calls let through before failing */
static struct Alloc g_allocs[MAX_ALLOCS];
static struct Texture g_textures[MAX_TEXTURES];
static long g_live_resources;
static long g_live_external;
static long g_mapped;
static unsigned g_last_ctx_flags;
static unsigned g_last_register_flags;
static unsigned g_last_register_target;
static CUstream g_last_copy_stream;
static int g_last_stream_priority;
static unsigned g_last_stream_flags;
static __thread CUcontext t_current;
static __thread CUcontext t_pushed[MAX_PUSHED];
static __thread int t_pushed_count;
/* The last MAX_COPIES 2D copies, oldest first once the ring wrapped. */
struct CopyRecord {
    size_t width_bytes, rows, src_pitch, dst_pitch;
    int src_type, dst_type;
};
static struct CopyRecord g_copies[MAX_COPIES];
static long g_copy_count;
/* Streams and contexts stay the driver's until the process ends. */
#define MAX_STREAMS 256
static struct CUstream_st g_streams[MAX_STREAMS];
static int g_stream_count;
static struct CUctx_st g_contexts[16];
static int g_context_count;

/* Counts the call; returns the injected failure, or 0. Called locked. */
static int enter(int f) {
    g_calls[f]++;
    if (g_fail_code[f] != 0 && g_fail_times[f] != 0) {
        if (g_fail_skip[f] > 0) {
            g_fail_skip[f]--;
            return 0;
        }
        int code = g_fail_code[f];
        if (g_fail_times[f] > 0 && --g_fail_times[f] == 0) g_fail_code[f] = 0;
        return code;
    }
    return 0;
}

#define ENTER(f)                     \
    pthread_mutex_lock(&g_mu);       \
    int injected_ = enter(f);        \
    if (injected_ != 0) {            \
        pthread_mutex_unlock(&g_mu); \
        return (CUresult)injected_;  \
    }
#define LEAVE(code)              \
    pthread_mutex_unlock(&g_mu); \
    return (CUresult)(code)

static struct Alloc* find_alloc(CUdeviceptr p) {
    for (int i = 0; i < MAX_ALLOCS; i++) {
        if (g_allocs[i].base && (uintptr_t)g_allocs[i].base <= p &&
            p < (uintptr_t)g_allocs[i].base + g_allocs[i].size)
            return &g_allocs[i];
    }
    return NULL;
}

static CUdeviceptr add_alloc(size_t size) {
    for (int i = 0; i < MAX_ALLOCS; i++) {
        if (!g_allocs[i].base) {
            g_allocs[i].base = calloc(1, size ? size : 1);
            g_allocs[i].size = size;
            g_allocs[i].width_bytes = size;
            g_allocs[i].rows = 1;
            return (CUdeviceptr)(uintptr_t)g_allocs[i].base;
        }
    }
    return 0;
}

/* Whether [p, p + (rows - 1) * pitch + width) lies in one live allocation. */
static int device_span_ok(CUdeviceptr p, size_t pitch, size_t width, size_t rows) {
    struct Alloc* a = find_alloc(p);
    if (!a || rows == 0) return a != NULL;
    size_t end = (size_t)(p - (uintptr_t)a->base) + (rows - 1) * pitch + width;
    return end <= a->size;
}

EXPORT CUresult cuInit(unsigned int flags) {
    ENTER(F_INIT);
    LEAVE(flags == 0 ? CUDA_SUCCESS : 1);
}

EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    ENTER(F_DEVICE_GET);
    if (g_calls[F_INIT] == 0) {
        LEAVE(3); /* CUDA_ERROR_NOT_INITIALIZED */
    }
    *device = ordinal;
    LEAVE(ordinal == 0 ? CUDA_SUCCESS : 101);
}

EXPORT CUresult cuCtxCreate_v2(CUcontext* ctx, unsigned int flags, CUdevice device) {
    ENTER(F_CTX_CREATE);
    if (g_context_count == 16) {
        LEAVE(2);
    }
    struct CUctx_st* c = &g_contexts[g_context_count++];
    c->flags = flags;
    c->device = device;
    g_last_ctx_flags = flags;
    *ctx = c;
    t_current = c;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuCtxSetCurrent(CUcontext ctx) {
    ENTER(F_CTX_SET_CURRENT);
    t_current = ctx;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr* ptr, size_t* pitch, size_t width_bytes,
                                   size_t height, unsigned int element_size) {
    ENTER(F_ALLOC_PITCH);
    if (element_size != 4 && element_size != 8 && element_size != 16) {
        LEAVE(1);
    }
    size_t p = (width_bytes + FAKE_PITCH - 1) / FAKE_PITCH * FAKE_PITCH;
    if (p == 0) p = FAKE_PITCH;
    CUdeviceptr d = add_alloc(p * height);
    if (!d) {
        LEAVE(2); /* CUDA_ERROR_OUT_OF_MEMORY */
    }
    struct Alloc* a = find_alloc(d);
    a->width_bytes = width_bytes;
    a->rows = height;
    *ptr = d;
    *pitch = p;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuMemFree_v2(CUdeviceptr ptr) {
    ENTER(F_FREE);
    for (int i = 0; i < MAX_ALLOCS; i++) {
        if (g_allocs[i].base && (uintptr_t)g_allocs[i].base == ptr) {
            free(g_allocs[i].base);
            g_allocs[i].base = NULL;
            LEAVE(CUDA_SUCCESS);
        }
    }
    LEAVE(1); /* CUDA_ERROR_INVALID_VALUE */
}

/* Resolves one side of a copy to a host address, checking its extent. */
static unsigned char* side(CUmemorytype type, const void* host, CUdeviceptr device, CUarray array,
                           size_t x, size_t y, size_t pitch, size_t width, size_t rows,
                           size_t* pitch_out) {
    switch (type) {
        case CU_MEMORYTYPE_HOST:
            *pitch_out = pitch;
            return (unsigned char*)host + y * pitch + x;
        case CU_MEMORYTYPE_DEVICE: {
            CUdeviceptr start = device + y * pitch + x;
            if (!device_span_ok(start, pitch, width, rows)) return NULL;
            *pitch_out = pitch;
            return (unsigned char*)(uintptr_t)start;
        }
        case CU_MEMORYTYPE_ARRAY: {
            if (!array || !array->owner->mapped) return NULL;
            struct Texture* t = &array->owner->tex;
            if (x + width > t->width_bytes || y + rows > t->rows) return NULL;
            *pitch_out = t->width_bytes;
            return t->data + y * t->width_bytes + x;
        }
    }
    return NULL;
}

EXPORT CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* c, CUstream stream) {
    ENTER(F_MEMCPY2D);
    g_last_copy_stream = stream;
    struct CopyRecord rec = {c->WidthInBytes, c->Height,        c->srcPitch,
                             c->dstPitch,     c->srcMemoryType, c->dstMemoryType};
    g_copies[g_copy_count++ % MAX_COPIES] = rec;
    if (!t_current) {
        LEAVE(201); /* CUDA_ERROR_INVALID_CONTEXT */
    }
    size_t sp = 0, dp = 0;
    const unsigned char* s =
        side(c->srcMemoryType, c->srcHost, c->srcDevice, c->srcArray, c->srcXInBytes, c->srcY,
             c->srcPitch, c->WidthInBytes, c->Height, &sp);
    unsigned char* d = side(c->dstMemoryType, c->dstHost, c->dstDevice, c->dstArray, c->dstXInBytes,
                            c->dstY, c->dstPitch, c->WidthInBytes, c->Height, &dp);
    if (!s || !d || (c->srcMemoryType != CU_MEMORYTYPE_ARRAY && sp < c->WidthInBytes) ||
        dp < c->WidthInBytes) {
        LEAVE(1);
    }
    for (size_t r = 0; r < c->Height; r++) memcpy(d + r * dp, s + r * sp, c->WidthInBytes);
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuStreamSynchronize(CUstream stream) {
    (void)stream;
    ENTER(F_STREAM_SYNC);
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuCtxGetStreamPriorityRange(int* least, int* greatest) {
    ENTER(F_PRIORITY_RANGE);
    *least = 0;
    *greatest = -5;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuStreamCreateWithPriority(CUstream* stream, unsigned int flags, int priority) {
    ENTER(F_STREAM_CREATE);
    if (g_stream_count == MAX_STREAMS) {
        LEAVE(2);
    }
    struct CUstream_st* s = &g_streams[g_stream_count++];
    s->priority = priority;
    s->flags = flags;
    g_last_stream_priority = priority;
    g_last_stream_flags = flags;
    *stream = s;
    LEAVE(CUDA_SUCCESS);
}

/* ---- GL access (libOpenGL, through the context current on this thread) ---- */

#define FAKE_GL_TEXTURE_2D 0x0DE1
#define FAKE_GL_TEXTURE_BINDING_2D 0x8069
#define FAKE_GL_PACK_ALIGNMENT 0x0D05
#define FAKE_GL_TEXTURE_WIDTH 0x1000
#define FAKE_GL_TEXTURE_HEIGHT 0x1001
#define FAKE_GL_TEXTURE_INTERNAL_FORMAT 0x1003
#define FAKE_GL_UNSIGNED_BYTE 0x1401

struct GlFns {
    unsigned char (*is_texture)(unsigned);
    void (*get_integerv)(unsigned, int*);
    void (*bind_texture)(unsigned, unsigned);
    void (*get_tex_level_parameteriv)(unsigned, int, unsigned, int*);
    void (*get_tex_image)(unsigned, int, unsigned, unsigned, void*);
    void (*pixel_storei)(unsigned, int);
};

static const struct GlFns* gl_fns(void) {
    static struct GlFns fns;
    static int loaded;
    if (!loaded) {
        void* lib = dlopen("libOpenGL.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return NULL;
#define LOAD_GL(slot, name) *(void**)(&(slot)) = dlsym(lib, name)
        LOAD_GL(fns.is_texture, "glIsTexture");
        LOAD_GL(fns.get_integerv, "glGetIntegerv");
        LOAD_GL(fns.bind_texture, "glBindTexture");
        LOAD_GL(fns.get_tex_level_parameteriv, "glGetTexLevelParameteriv");
        LOAD_GL(fns.get_tex_image, "glGetTexImage");
        LOAD_GL(fns.pixel_storei, "glPixelStorei");
        loaded = 1;
    }
    return &fns;
}

/* Width, height and internal format of level 0 of a 2D texture. */
static void gl_texture_level(const struct GlFns* gl, unsigned image, int* w, int* h, int* fmt) {
    int old = 0;
    gl->get_integerv(FAKE_GL_TEXTURE_BINDING_2D, &old);
    gl->bind_texture(FAKE_GL_TEXTURE_2D, image);
    gl->get_tex_level_parameteriv(FAKE_GL_TEXTURE_2D, 0, FAKE_GL_TEXTURE_WIDTH, w);
    gl->get_tex_level_parameteriv(FAKE_GL_TEXTURE_2D, 0, FAKE_GL_TEXTURE_HEIGHT, h);
    gl->get_tex_level_parameteriv(FAKE_GL_TEXTURE_2D, 0, FAKE_GL_TEXTURE_INTERNAL_FORMAT, fmt);
    gl->bind_texture(FAKE_GL_TEXTURE_2D, (unsigned)old);
}

/* Reads a registered texture's level 0 into the resource's array. */
static void gl_read_texture(struct CUgraphicsResource_st* r) {
    const struct GlFns* gl = gl_fns();
    int old = 0, align = 4;
    gl->get_integerv(FAKE_GL_TEXTURE_BINDING_2D, &old);
    gl->get_integerv(FAKE_GL_PACK_ALIGNMENT, &align);
    gl->bind_texture(FAKE_GL_TEXTURE_2D, r->tex.image);
    gl->pixel_storei(FAKE_GL_PACK_ALIGNMENT, 1);
    gl->get_tex_image(FAKE_GL_TEXTURE_2D, 0, r->gl_format, FAKE_GL_UNSIGNED_BYTE, r->tex.data);
    gl->pixel_storei(FAKE_GL_PACK_ALIGNMENT, align);
    gl->bind_texture(FAKE_GL_TEXTURE_2D, (unsigned)old);
}

/* Registers a live GL texture; 0 or the driver's refusal. Called locked. */
static int register_gl(struct CUgraphicsResource_st** out, unsigned image, unsigned target) {
    const struct GlFns* gl = gl_fns();
    if (!gl || !gl->get_tex_image) return 999;
    if (target != FAKE_GL_TEXTURE_2D) return 1; /* CUDA_ERROR_INVALID_VALUE */
    if (!gl->is_texture(image)) return 400;     /* CUDA_ERROR_INVALID_HANDLE */
    int w = 0, h = 0, fmt = 0;
    gl_texture_level(gl, image, &w, &h, &fmt);
    unsigned format = 0;
    size_t bpp = 0;
    switch (fmt) {
        case 0x8229:
            format = 0x1903;
            bpp = 1;
            break; /* GL_R8 → GL_RED */
        case 0x822B:
            format = 0x8227;
            bpp = 2;
            break; /* GL_RG8 → GL_RG */
        case 0x8058:
            format = 0x1908;
            bpp = 4;
            break; /* GL_RGBA8 → GL_RGBA */
        default:
            return 801; /* CUDA_ERROR_NOT_SUPPORTED */
    }
    if (w <= 0 || h <= 0) return 1;
    struct CUgraphicsResource_st* r = calloc(1, sizeof *r);
    r->gl = 1;
    r->gl_format = format;
    r->tex.image = image;
    r->tex.width_bytes = (size_t)w * bpp;
    r->tex.rows = (size_t)h;
    r->tex.data = calloc(1, r->tex.width_bytes * r->tex.rows);
    *out = r;
    return 0;
}

EXPORT CUresult cuGraphicsGLRegisterImage(CUgraphicsResource* resource, GLuint image, GLenum target,
                                          unsigned int flags) {
    ENTER(F_GL_REGISTER);
    g_last_register_flags = flags;
    g_last_register_target = target;
    for (int i = 0; i < MAX_TEXTURES; i++) {
        if (g_textures[i].data && g_textures[i].image == image) {
            struct CUgraphicsResource_st* r = calloc(1, sizeof *r);
            r->tex = g_textures[i];
            r->tex.data = malloc(g_textures[i].width_bytes * g_textures[i].rows);
            memcpy(r->tex.data, g_textures[i].data, g_textures[i].width_bytes * g_textures[i].rows);
            *resource = r;
            g_live_resources++;
            LEAVE(CUDA_SUCCESS);
        }
    }
    int refused = register_gl(resource, image, target);
    if (refused == 0) g_live_resources++;
    LEAVE(refused);
}

EXPORT CUresult cuGraphicsMapResources(unsigned int count, CUgraphicsResource* resources,
                                       CUstream stream) {
    (void)stream;
    ENTER(F_MAP);
    for (unsigned i = 0; i < count; i++) {
        if (resources[i]->mapped) {
            LEAVE(208); /* CUDA_ERROR_ALREADY_MAPPED */
        }
        resources[i]->mapped = 1;
        g_mapped++;
        if (resources[i]->gl) gl_read_texture(resources[i]);
    }
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuGraphicsUnmapResources(unsigned int count, CUgraphicsResource* resources,
                                         CUstream stream) {
    (void)stream;
    ENTER(F_UNMAP);
    for (unsigned i = 0; i < count; i++) {
        if (!resources[i]->mapped) {
            LEAVE(211); /* CUDA_ERROR_NOT_MAPPED */
        }
        resources[i]->mapped = 0;
        g_mapped--;
    }
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuGraphicsSubResourceGetMappedArray(CUarray* array, CUgraphicsResource resource,
                                                    unsigned int index, unsigned int level) {
    ENTER(F_MAPPED_ARRAY);
    if (!resource->mapped || index != 0 || level != 0) {
        LEAVE(211);
    }
    static struct CUarray_st arrays[MAX_TEXTURES];
    static int next;
    struct CUarray_st* a = &arrays[next++ % MAX_TEXTURES];
    a->owner = resource;
    *array = a;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuGraphicsUnregisterResource(CUgraphicsResource resource) {
    ENTER(F_UNREGISTER);
    if (resource->mapped) g_mapped--;
    free(resource->tex.data);
    free(resource);
    g_live_resources--;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuImportExternalMemory(CUexternalMemory* memory,
                                       const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* desc) {
    ENTER(F_IMPORT);
    struct CUextMemory_st* m = calloc(1, sizeof *m);
    m->size = desc->size;
    m->fd = desc->handle.fd;
    *memory = m;
    g_live_external++;
    LEAVE(CUDA_SUCCESS);
}

#ifndef FAKE_CUDA_PARTIAL
EXPORT CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* ptr, CUexternalMemory memory,
                                                const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* desc) {
    ENTER(F_MAPPED_BUFFER);
    if (desc->offset + desc->size > memory->size) {
        LEAVE(1);
    }
    *ptr = add_alloc(desc->size);
    LEAVE(CUDA_SUCCESS);
}
#endif

EXPORT CUresult cuDestroyExternalMemory(CUexternalMemory memory) {
    ENTER(F_DESTROY_EXT);
    free(memory);
    g_live_external--;
    LEAVE(CUDA_SUCCESS);
}

/* ---- What FFmpeg's CUDA device and frames use ---- */

EXPORT CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
    ENTER(F_PUSH);
    if (t_pushed_count == MAX_PUSHED) {
        LEAVE(2);
    }
    t_pushed[t_pushed_count++] = t_current;
    t_current = ctx;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* ctx) {
    ENTER(F_POP);
    if (!t_current) {
        LEAVE(201);
    }
    if (ctx) *ctx = t_current;
    t_current = t_pushed_count > 0 ? t_pushed[--t_pushed_count] : NULL;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuCtxDestroy_v2(CUcontext ctx) {
    (void)ctx;
    return CUDA_SUCCESS;
}

EXPORT CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device) {
    ENTER(F_ATTRIBUTE);
    if (device != 0) {
        LEAVE(101); /* CUDA_ERROR_INVALID_DEVICE */
    }
    *value = attribute == CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT ? FAKE_TEXTURE_ALIGNMENT : 0;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* ptr, size_t size) {
    ENTER(F_ALLOC);
    if (!t_current) {
        LEAVE(201);
    }
    CUdeviceptr d = add_alloc(size);
    if (!d) {
        LEAVE(2);
    }
    *ptr = d;
    LEAVE(CUDA_SUCCESS);
}

EXPORT CUresult cuGetErrorName(CUresult error, const char** text) {
    (void)error;
    *text = "CUDA_ERROR_FAKE";
    return CUDA_SUCCESS;
}

EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
    (void)error;
    *text = "error injected by the stand-in driver";
    return CUDA_SUCCESS;
}

/* Entry points the loader requires but nothing here calls. */
#define UNSUPPORTED(name)               \
    EXPORT CUresult name(void) {        \
        return (CUresult)NOT_SUPPORTED; \
    }
UNSUPPORTED(cuDeviceGetCount)
UNSUPPORTED(cuDeviceGetName)
UNSUPPORTED(cuDeviceGetUuid)
UNSUPPORTED(cuDeviceComputeCapability)
UNSUPPORTED(cuCtxSetLimit)
UNSUPPORTED(cuCtxGetDevice)
UNSUPPORTED(cuMemAllocManaged)
UNSUPPORTED(cuMemsetD8Async)
UNSUPPORTED(cuMemcpy)
UNSUPPORTED(cuMemcpyAsync)
UNSUPPORTED(cuMemcpy2D_v2)
UNSUPPORTED(cuMemcpyHtoD_v2)
UNSUPPORTED(cuMemcpyHtoDAsync_v2)
UNSUPPORTED(cuMemcpyDtoH_v2)
UNSUPPORTED(cuMemcpyDtoHAsync_v2)
UNSUPPORTED(cuMemcpyDtoD_v2)
UNSUPPORTED(cuMemcpyDtoDAsync_v2)
UNSUPPORTED(cuDevicePrimaryCtxRetain)
UNSUPPORTED(cuDevicePrimaryCtxRelease)
UNSUPPORTED(cuDevicePrimaryCtxSetFlags)
UNSUPPORTED(cuDevicePrimaryCtxGetState)
UNSUPPORTED(cuDevicePrimaryCtxReset)
UNSUPPORTED(cuStreamCreate)
UNSUPPORTED(cuStreamQuery)
UNSUPPORTED(cuStreamDestroy_v2)
UNSUPPORTED(cuStreamAddCallback)
UNSUPPORTED(cuEventCreate)
UNSUPPORTED(cuEventDestroy_v2)
UNSUPPORTED(cuEventSynchronize)
UNSUPPORTED(cuEventQuery)
UNSUPPORTED(cuEventRecord)
UNSUPPORTED(cuLaunchKernel)
UNSUPPORTED(cuLinkCreate)
UNSUPPORTED(cuLinkAddData)
UNSUPPORTED(cuLinkComplete)
UNSUPPORTED(cuLinkDestroy)
UNSUPPORTED(cuModuleLoadData)
UNSUPPORTED(cuModuleUnload)
UNSUPPORTED(cuModuleGetFunction)
UNSUPPORTED(cuModuleGetGlobal)
UNSUPPORTED(cuTexObjectCreate)
UNSUPPORTED(cuTexObjectDestroy)
UNSUPPORTED(cuGLGetDevices_v2)
UNSUPPORTED(cuGraphicsResourceGetMappedPointer_v2)
UNSUPPORTED(cuExternalMemoryGetMappedMipmappedArray)
UNSUPPORTED(cuMipmappedArrayGetLevel)
UNSUPPORTED(cuMipmappedArrayDestroy)
UNSUPPORTED(cuImportExternalSemaphore)
UNSUPPORTED(cuDestroyExternalSemaphore)
UNSUPPORTED(cuSignalExternalSemaphoresAsync)
UNSUPPORTED(cuWaitExternalSemaphoresAsync)
UNSUPPORTED(cuArray3DCreate_v2)
UNSUPPORTED(cuArrayDestroy)
UNSUPPORTED(cuEGLStreamProducerConnect)
UNSUPPORTED(cuEGLStreamProducerDisconnect)
UNSUPPORTED(cuEGLStreamConsumerDisconnect)
UNSUPPORTED(cuEGLStreamProducerPresentFrame)
UNSUPPORTED(cuEGLStreamProducerReturnFrame)

/* ---- Controls for the tests ---- */

static int index_of(const char* name) {
    for (int i = 0; i < F_COUNT; i++)
        if (strcmp(kNames[i], name) == 0) return i;
    return -1;
}

/* After letting `skip` calls through, makes the next `times` calls of
 * `name` return `code` (times < 0: every call until cleared with code 0).
 * Returns -1 for an unknown name. */
EXPORT int fake_cuda_fail(const char* name, int code, int times, int skip) {
    int f = index_of(name);
    if (f < 0) return -1;
    pthread_mutex_lock(&g_mu);
    g_fail_code[f] = code;
    g_fail_times[f] = times;
    g_fail_skip[f] = skip;
    pthread_mutex_unlock(&g_mu);
    return 0;
}

EXPORT long fake_cuda_calls(const char* name) {
    int f = index_of(name);
    if (f < 0) return -1;
    pthread_mutex_lock(&g_mu);
    long n = g_calls[f];
    pthread_mutex_unlock(&g_mu);
    return n;
}

/* Live device allocations (planes and mapped external buffers). */
EXPORT long fake_cuda_live_allocations(void) {
    long n = 0;
    pthread_mutex_lock(&g_mu);
    for (int i = 0; i < MAX_ALLOCS; i++) n += g_allocs[i].base != NULL;
    pthread_mutex_unlock(&g_mu);
    return n;
}

EXPORT int fake_cuda_is_live(CUdeviceptr ptr) {
    pthread_mutex_lock(&g_mu);
    int live = 0;
    for (int i = 0; i < MAX_ALLOCS; i++)
        live |= g_allocs[i].base && (uintptr_t)g_allocs[i].base == ptr;
    pthread_mutex_unlock(&g_mu);
    return live;
}

/* The row width and row count requested for the allocation starting at
 * ptr; 0 when there is none. */
EXPORT int fake_cuda_allocation_request(CUdeviceptr ptr, size_t* width_bytes, size_t* rows) {
    int found = 0;
    pthread_mutex_lock(&g_mu);
    for (int i = 0; i < MAX_ALLOCS; i++) {
        if (g_allocs[i].base && (uintptr_t)g_allocs[i].base == ptr) {
            *width_bytes = g_allocs[i].width_bytes;
            *rows = g_allocs[i].rows;
            found = 1;
        }
    }
    pthread_mutex_unlock(&g_mu);
    return found;
}

/* Content a GL texture name shows once registered (copied). */
EXPORT void fake_cuda_set_texture(unsigned image, const void* data, size_t width_bytes,
                                  size_t rows) {
    pthread_mutex_lock(&g_mu);
    for (int i = 0; i < MAX_TEXTURES; i++) {
        if (!g_textures[i].data || g_textures[i].image == image) {
            free(g_textures[i].data);
            g_textures[i].image = image;
            g_textures[i].data = malloc(width_bytes * rows);
            memcpy(g_textures[i].data, data, width_bytes * rows);
            g_textures[i].width_bytes = width_bytes;
            g_textures[i].rows = rows;
            break;
        }
    }
    pthread_mutex_unlock(&g_mu);
}

static long read_long(const long* v) {
    pthread_mutex_lock(&g_mu);
    long n = *v;
    pthread_mutex_unlock(&g_mu);
    return n;
}

EXPORT long fake_cuda_live_resources(void) {
    return read_long(&g_live_resources);
}
EXPORT long fake_cuda_live_external(void) {
    return read_long(&g_live_external);
}
EXPORT long fake_cuda_mapped(void) {
    return read_long(&g_mapped);
}

EXPORT unsigned fake_cuda_last_ctx_flags(void) {
    pthread_mutex_lock(&g_mu);
    unsigned v = g_last_ctx_flags;
    pthread_mutex_unlock(&g_mu);
    return v;
}

/* Registration flags and target of the last cuGraphicsGLRegisterImage. */
EXPORT void fake_cuda_last_register(unsigned* flags, unsigned* target) {
    pthread_mutex_lock(&g_mu);
    *flags = g_last_register_flags;
    *target = g_last_register_target;
    pthread_mutex_unlock(&g_mu);
}

/* The stream of the last 2D copy; with a created stream, its priority and
 * flags. */
EXPORT void* fake_cuda_last_copy_stream(int* priority, unsigned* flags) {
    pthread_mutex_lock(&g_mu);
    void* s = g_last_copy_stream;
    *priority = g_last_stream_priority;
    *flags = g_last_stream_flags;
    pthread_mutex_unlock(&g_mu);
    return s;
}

/* The context current on the calling thread. */
EXPORT void* fake_cuda_current_context(void) {
    return t_current;
}

/* 2D copies made so far. */
EXPORT long fake_cuda_copy_count(void) {
    return read_long(&g_copy_count);
}

/* The n-th 2D copy (0 = first); 0 when it is no longer (or not yet) held.
 * Memory types: 1 host, 2 device, 3 array. */
EXPORT int fake_cuda_copy(long n, size_t* width_bytes, size_t* rows, size_t* src_pitch,
                          size_t* dst_pitch, int* src_type, int* dst_type) {
    int found = 0;
    pthread_mutex_lock(&g_mu);
    if (n >= 0 && n < g_copy_count && n >= g_copy_count - MAX_COPIES) {
        const struct CopyRecord* r = &g_copies[n % MAX_COPIES];
        *width_bytes = r->width_bytes;
        *rows = r->rows;
        *src_pitch = r->src_pitch;
        *dst_pitch = r->dst_pitch;
        *src_type = r->src_type;
        *dst_type = r->dst_type;
        found = 1;
    }
    pthread_mutex_unlock(&g_mu);
    return found;
}
