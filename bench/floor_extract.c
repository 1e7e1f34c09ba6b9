/* The least a program can do to extract every file of a 1541 image into the
   current folder: read the image once, follow each directory entry's chain
   in memory and write the file with one call. `floor_extract IMAGE`. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

enum { kImage = 174848 };
static unsigned char image[kImage];

static int Sectors(int t) { return t < 18 ? 21 : t < 25 ? 19 : t < 31 ? 18 : 17; }
static int first[36]; /* the first block of each track */
/* The block at track t sector s, or 0 for one outside the disk. */
static unsigned char* Block(int t, int s) {
    if (t < 1 || t > 35 || s >= Sectors(t)) return 0;
    return image + (first[t] + s) * 256;
}
int main(int argc, char** argv) {
    for (int t = 2; t <= 35; ++t) first[t] = first[t - 1] + Sectors(t - 1);
    int fd = argc > 1 ? open(argv[1], O_RDONLY) : -1;
    if (fd < 0 || pread(fd, image, kImage, 0) != kImage) return 1;
    close(fd);
    static unsigned char data[683 * 254];
    unsigned char* dir = Block(18, 1);
    for (int sectors = 0; dir && sectors < 19; ++sectors) {
        for (int i = 0; i < 8; ++i) {
            unsigned char* e = dir + i * 32;
            if ((e[2] & 7) == 0) continue;
            char name[21];
            int n = 0;
            while (n < 16 && e[5 + n] != 0xa0) { name[n] = e[5 + n] == '/' ? '_' : e[5 + n]; ++n; }
            memcpy(name + n, ".prg", 5);
            long size = 0;
            unsigned char* b = Block(e[3], e[4]);
            for (int blocks = 0; b && blocks < 683; ++blocks) {
                int last = b[0] == 0;
                int used = last ? (b[1] > 1 ? b[1] - 1 : 0) : 254;
                memcpy(data + size, b + 2, used);
                size += used;
                if (last) break;
                b = Block(b[0], b[1]);
            }
            int out = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || write(out, data, size) != size || close(out) != 0) return 1;
        }
        dir = dir[0] ? Block(dir[0], dir[1]) : 0;
    }
    return 0;
}
