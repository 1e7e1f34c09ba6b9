/* The least a program can do to add files to a 1541 image: read the image
   once, lay each file's blocks and its directory entry out in memory, write
   the image back in one call and sync it. `floor_add [-n] IMAGE FILE...`;
   -n leaves the sync out, so the two runs show what the sync costs. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

enum { kImage = 174848, kDirTrack = 18 };
static unsigned char image[kImage];

static int Sectors(int t) { return t < 18 ? 21 : t < 25 ? 19 : t < 31 ? 18 : 17; }
static int first[36]; /* the first block of each track */
static unsigned char* Block(int t, int s) { return image + (first[t] + s) * 256; }
/* Takes the first free sector of the track range in the BAM, from the
   track the last one came from on; 0 when full. */
static int Take(int from, int to, int* t, int* s) {
    static int last = 1;
    unsigned char* bam = Block(kDirTrack, 0);
    if (from < last && to > from) from = last;
    for (*t = from; *t <= to; ++*t) {
        if (*t == kDirTrack && from != kDirTrack) continue;
        unsigned char* e = bam + 4 * *t;
        for (*s = 0; *s < Sectors(*t); ++*s)
            if (e[1 + *s / 8] & (1 << (*s % 8))) {
                e[1 + *s / 8] &= ~(1 << (*s % 8));
                --e[0];
                if (to > from) last = *t;
                return 1;
            }
    }
    return 0;
}
/* The next unused directory slot, linking a new directory sector when needed. */
static unsigned char* Slot(void) {
    int t = kDirTrack, s = 1;
    for (;;) {
        unsigned char* b = Block(t, s);
        for (int i = 0; i < 8; ++i) if (b[i * 32 + 2] == 0) return b + i * 32;
        if (b[0] == 0) {
            int nt, ns;
            if (!Take(kDirTrack, kDirTrack, &nt, &ns)) return 0;
            b[0] = nt; b[1] = ns;
            memset(Block(nt, ns), 0, 256);
            Block(nt, ns)[1] = 0xff;
        }
        t = b[0]; s = b[1];
    }
}
int main(int argc, char** argv) {
    int sync = argc > 1 && strcmp(argv[1], "-n") == 0 ? (++argv, --argc, 0) : 1;
    for (int t = 2; t <= 35; ++t) first[t] = first[t - 1] + Sectors(t - 1);
    int fd = open(argv[1], O_RDWR);
    if (fd < 0 || pread(fd, image, kImage, 0) != kImage) return 1;
    static unsigned char data[664 * 254];
    for (int f = 2; f < argc; ++f) {
        int in = open(argv[f], O_RDONLY);
        long size = in < 0 ? -1 : read(in, data, sizeof data);
        if (size < 0) return 1;
        close(in);
        unsigned char* entry = Slot();
        int t, s, blocks = 0;
        if (!entry || !Take(1, 35, &t, &s)) return 1;
        entry[2] = 0x82; entry[3] = t; entry[4] = s;
        const char* name = strrchr(argv[f], '/') ? strrchr(argv[f], '/') + 1 : argv[f];
        memset(entry + 5, 0xa0, 16);
        memcpy(entry + 5, name, strlen(name) < 16 ? strlen(name) : 16);
        for (long done = 0;; ++blocks) {
            unsigned char* b = Block(t, s);
            long n = size - done < 254 ? size - done : 254;
            memcpy(b + 2, data + done, n);
            done += n;
            if (done == size) { b[0] = 0; b[1] = n + 1; ++blocks; break; }
            if (!Take(1, 35, &t, &s)) return 1;
            b[0] = t; b[1] = s;
        }
        entry[30] = blocks & 0xff; entry[31] = blocks >> 8;
    }
    if (pwrite(fd, image, kImage, 0) != kImage || (sync && fsync(fd) != 0)) return 1;
    return close(fd) != 0;
}
