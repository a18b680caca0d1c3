/*
 * Tests the library's NIfTI reader, writer, sform transform and trilinear resampler against files
 * made by the test kit's writer in a temporary folder. Most tests load through `load`, which
 * copies each volume the library returns into vectors and frees the library's buffers, then
 * compare samples and header fields with the values the fixture was given. Fatal paths are checked
 * with KZM_EXPECT_FATAL against the library's warning text, where `quoted` escapes file names
 * because the expected text is a regular expression. The resampling tests work out trilinear
 * weights on their own and compare every output voxel with them.
 */
#include "Q_grid.h"
#include "Q_nifti.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kzm_test::NiftiFixture;
using kzm_test::NiftiImage;
using kzm_test::TempDir;

namespace {

// Eight values that every sample type can hold exactly.
const std::vector<double> SMALL_VALUES = {0, 1, 2, 3, 100, 7, 126, 5};

// Only the sample type and values are set; every other field keeps NiftiFixture's defaults. The
// default values are whole numbers from 0 to 126, so uint8, int16, int32 and float32 samples all
// hold them exactly.
NiftiFixture small_fixture(short datatype, const std::vector<double>& values = SMALL_VALUES)
{
    NiftiFixture f;
    f.datatype = datatype;
    f.values = values;
    return f;
}

// One load in owned form: the header as the loader left it, the kind it returned (1 for .nii.gz, 2
// for .nii, 3 for a .hdr pair in these tests), the volume count, the samples per volume, and a
// copy of each volume.
struct Loaded {
    nifti_1_header hdr;
    int kind = 0;
    int volumes = 0;
    int length = 0;
    std::vector<std::vector<float>> data;
};

Loaded load(const std::string& name)
{
    Loaded r;
    // The loader is given no capacity, so this array has more slots than any file passed to this
    // helper has volumes (six at most).
    std::vector<float*> volumes(16, nullptr);
    // The name is passed through a "%s" format, as the loader builds its file name printf-style.
    r.kind = Q_load_nifti(&r.hdr, &r.volumes, &r.length, volumes.data(), "%s", name.c_str());
    // Each volume is copied as `length` floats and then freed with free, so the caller owns each
    // buffer the loader returns.
    for (int v = 0; v < r.volumes; v++) {
        r.data.emplace_back(volumes[v], volumes[v] + r.length);
        free(volumes[v]);
    }
    return r;
}

// Narrows each double to float, for the expected values of files whose samples load unchanged.
std::vector<float> as_floats(const std::vector<double>& values)
{
    return std::vector<float>(values.begin(), values.end());
}

// Puts a backslash before each regular-expression metacharacter, so a path matches itself
// literally in an expected message; for example "a.nii" becomes "a\.nii".
std::string quoted(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Every accepted form, byte order and sample type reads into the same floats,
// with the intensity scaling applied and the header left asking for none.
TEST(NiftiLoad, FormsByteOrdersAndSampleTypes)
{
    // The file's ending picks the form and `big_endian` the byte order; `values` are the stored
    // samples and `expected` the floats after scaling.
    struct Case {
        const char* file;
        short datatype;
        bool big_endian;
        float slope, inter;
        std::vector<double> values;
        int kind;
        std::vector<float> expected;
    };
    // Worked scalings: int16 -32768 with slope 2 gives -65536; uint8 126 with slope 2 and
    // intercept 1 gives 253. A slope of 0 turns off the intercept too, so 5 is not added. The
    // stored -0 is expected as 0, which compares equal as a float.
    const std::vector<Case> cases = {
        {"f_le.nii.gz", 16, false, 1, 0, {0.5, -1.25, 3e6, 1e-7, 0, -0, 42, 7}, 1,
         {0.5f, -1.25f, 3e6f, 1e-7f, 0, 0, 42, 7}},
        {"f_be.nii", 16, true, 1, 0, {0.5, -1.25, 3e6, 1e-7, 0, -0, 42, 7}, 2,
         {0.5f, -1.25f, 3e6f, 1e-7f, 0, 0, 42, 7}},
        {"i16_slope2.hdr", 4, false, 2, 0, {-1, 1, -32768, 32767, 0, 5, 6, 7}, 3,
         {-2, 2, -65536, 65534, 0, 10, 12, 14}},
        {"i16_be.hdr", 4, true, 1, 0, {-1, 1, -32768, 32767, 0, 5, 6, 7}, 3,
         {-1, 1, -32768, 32767, 0, 5, 6, 7}},
        {"u8.nii.gz", 2, false, 1, 0, {255, 0, 1, 128, 2, 3, 4, 5}, 1, {255, 0, 1, 128, 2, 3, 4, 5}},
        {"i32_be.nii.gz", 8, true, 1, 0, {-1, 16777216, -2000000, 7, 0, 1, 2, 3}, 1,
         {-1, 16777216, -2000000, 7, 0, 1, 2, 3}},
        {"slope0_inter5.nii", 16, false, 0, 5, SMALL_VALUES, 2, as_floats(SMALL_VALUES)},
        {"slope2_inter1.nii", 2, false, 2, 1, SMALL_VALUES, 2, {1, 3, 5, 7, 201, 15, 253, 11}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        NiftiFixture f = small_fixture(c.datatype, c.values);
        f.big_endian = c.big_endian;
        f.scl_slope = c.slope;
        f.scl_inter = c.inter;
        // Intent fields are given values that are not zero, to show the loader passes them
        // through.
        f.intent_code = 3;
        f.intent_p1 = 12.5f;
        kzm_test::write_nifti(dir.file(c.file), f);

        const Loaded r = load(dir.file(c.file));
        EXPECT_EQ(r.kind, c.kind);
        ASSERT_EQ(r.volumes, 1);
        EXPECT_EQ(r.length, 8);
        EXPECT_EQ(r.data[0], c.expected);
        // After loading, the header describes unscaled float32 samples, since the returned floats
        // already carry the scaling; saving with this header therefore does not scale a second
        // time.
        EXPECT_EQ(r.hdr.datatype, 16);
        EXPECT_EQ(r.hdr.bitpix, 32);
        EXPECT_EQ(r.hdr.scl_slope, 1.0f);
        EXPECT_EQ(r.hdr.scl_inter, 0.0f);
        EXPECT_EQ(r.hdr.dim[1], 2);
        EXPECT_EQ(r.hdr.intent_code, 3);
        EXPECT_EQ(r.hdr.intent_p1, 12.5f);
        // The sform code and entries are kept as stored, whatever the byte order of the file.
        EXPECT_EQ(r.hdr.sform_code, 4);
        EXPECT_EQ(r.hdr.srow_x[0], -2.0f);
        EXPECT_EQ(r.hdr.srow_y[3], -126.0f);
    }
}

// A pair's samples may start after byte 0 of its image file, and a slope that
// is not finite means no scaling, as a slope of 0 does.
TEST(NiftiLoad, PairOffsetsAndNonFiniteSlopes)
{
    struct Case {
        const char* file;
        bool big_endian;
        float vox_offset, slope, inter;
    } cases[] = {
        {"offset.hdr", false, 16, 1, 0},
        {"offset_be.hdr", true, 8, 1, 0},
        {"slope_nan.nii", false, -1, NAN, 5},
        {"slope_inf.nii.gz", true, -1, INFINITY, 0},
        {"slope_minus_inf.hdr", false, -1, -INFINITY, 2},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Float32 samples, so every expected value is a value of SMALL_VALUES unchanged.
        NiftiFixture f = small_fixture(16);
        f.big_endian = c.big_endian;
        f.vox_offset = c.vox_offset;
        f.scl_slope = c.slope;
        f.scl_inter = c.inter;
        kzm_test::write_nifti(dir.file(c.file), f);
        const Loaded r = load(dir.file(c.file));
        // Although intercepts of 5 and 2 are stored, the values come back unchanged: a slope that
        // is not finite drops the intercept as well as the slope.
        EXPECT_EQ(r.data[0], as_floats(SMALL_VALUES));
        EXPECT_EQ(r.hdr.scl_slope, 1.0f);
        EXPECT_EQ(r.hdr.scl_inter, 0.0f);
    }
}

TEST(NiftiLoad, VolumeCountFromDimensions)
{
    // `dims` are the sizes from dim[1] on; a `dim0` of 0 keeps the dim[0] that set_dims derived
    // from them.
    struct Case {
        std::vector<short> dims;
        short dim0;  // 0: as many as listed
        int volumes;
    };
    const std::vector<Case> cases = {
        {{2, 2, 2, 1}, 0, 1},        // 4-D with one volume
        {{2, 2, 2, 3, 2}, 0, 6},     // 5-D: 3 x 2 volumes
        {{2, 2, 2, 7}, 3, 1},        // dim[4] ignored when dim[0] is 3
        {{2, 2, 2, 1, 1, 4}, 0, 4},  // 6-D with sizes 1 skipped
    };
    TempDir dir;
    for (size_t n = 0; n < cases.size(); n++) {
        const Case& c = cases[n];
        SCOPED_TRACE(n);
        NiftiFixture f;
        f.set_dims(c.dims);
        // Overrides dim[0] after set_dims, so sizes beyond it are stored but must be ignored.
        if (c.dim0) f.dim[0] = c.dim0;
        // Sample i holds i, so sample 3 of volume v holds 8v + 3 (eight samples per volume); in
        // the 5-D case volume 5 holds 43 there.
        for (size_t i = 0; i < f.samples(); i++) f.values.push_back(static_cast<double>(i));
        const std::string name = dir.file("v" + std::to_string(n) + ".nii.gz");
        kzm_test::write_nifti(name, f);
        const Loaded r = load(name);
        // The volume count is the product of dim[4] up to dim[dim[0]]: 3 x 2 = 6 in the 5-D case,
        // and 1 when dim[0] is 3, whatever dim[4] says.
        ASSERT_EQ(r.volumes, c.volumes);
        EXPECT_EQ(r.length, 8);
        // Volumes follow each other in file order.
        for (int v = 0; v < r.volumes; v++) EXPECT_EQ(r.data[v][3], 8.0f * v + 3);
    }
}

// A name without a known ending is completed by the first existing of
// .nii.gz, .nii and .hdr; endings compare exactly, so ".GZ" is no ending.
TEST(NiftiLoad, NameCompletion)
{
    TempDir dir;
    // Folder c holds both a .nii and a .nii.gz with different values, to show which ending wins.
    kzm_test::write_nifti(dir.file("a.nii"), small_fixture(16));
    kzm_test::write_nifti(dir.file("b.hdr"), small_fixture(16));
    kzm_test::write_nifti(dir.file("c.nii"), small_fixture(16));
    kzm_test::write_nifti(dir.file("c.nii.gz"), small_fixture(16, {9, 9, 9, 9, 9, 9, 9, 9}));
    kzm_test::write_nifti(dir.file("d.nii.GZ.nii"), small_fixture(16));

    EXPECT_EQ(load(dir.file("a")).kind, 2);
    EXPECT_EQ(load(dir.file("b")).kind, 3);
    // "c" resolves to c.nii.gz, as the kind 1 and the nines show, although c.nii exists too.
    const Loaded c = load(dir.file("c"));
    EXPECT_EQ(c.kind, 1);
    EXPECT_EQ(c.data[0][0], 9.0f);
    // ".GZ" is no known ending, so ".nii" is tried on and d.nii.GZ.nii is found.
    EXPECT_EQ(load(dir.file("d.nii.GZ")).kind, 2);

    // The existence test finds the same files, and nothing else.
    for (const char* name : {"a", "b", "c", "a.nii", "b.hdr", "c.nii.gz", "d.nii.GZ"})
        EXPECT_TRUE(Q_nifti_exists("%s/%s", dir.path().c_str(), name)) << name;
    // A name with a known ending is tried only as given, so "a.nii.gz" is absent though a.nii
    // exists; "d" matches none of d.nii.gz, d.nii and d.hdr.
    for (const char* name : {"e", "a.nii.gz", "b.nii", "d"})
        EXPECT_FALSE(Q_nifti_exists("%s/%s", dir.path().c_str(), name)) << name;
}

TEST(NiftiLoad, OneVolumeReader)
{
    TempDir dir;
    // Int16 samples; sample 4 of SMALL_VALUES is 100.
    kzm_test::write_nifti(dir.file("one.nii.gz"), small_fixture(4));
    nifti_1_header hdr;
    int length = 0;
    float* data = nullptr;
    // The name has no ending and resolves to one.nii.gz, so the reader returns kind 1.
    EXPECT_EQ(Q_load_nifti_one_or_die(&hdr, &length, &data, "%s/one", dir.path().c_str()), 1);
    ASSERT_EQ(length, 8);
    EXPECT_EQ(data[4], 100.0f);
    free(data);

    // Two volumes of eight samples: the one-volume reader must refuse this file.
    NiftiFixture two;
    two.set_dims({2, 2, 2, 2});
    two.values.assign(16, 1.0);
    kzm_test::write_nifti(dir.file("two.nii.gz"), two);
    const std::string name = dir.file("two.nii.gz");
    KZM_EXPECT_FATAL(Q_load_nifti_one_or_die(&hdr, &length, &data, "%s", name.c_str()),
                 "WARNING: '" + quoted(name) + "' does not contain one volume");
    // Only two slots: Q_load_nifti_max is given that capacity and refuses a three-volume file with
    // both counts in its message.
    std::vector<float*> volumes(2);
    int count = 0;
    NiftiFixture three;
    three.set_dims({2, 2, 2, 3});
    three.values.assign(24, 1.0);
    kzm_test::write_nifti(dir.file("three.nii.gz"), three);
    const std::string name3 = dir.file("three.nii.gz");
    KZM_EXPECT_FATAL(Q_load_nifti_max(&hdr, &count, &length, volumes.data(), 2, "%s", name3.c_str()),
                 "NIfTI file '" + quoted(name3) + "' holds 3 volumes, more than the 2 expected");
}

// Every malformed file ends the program with a message naming it, before a
// partial map could reach the caller.
TEST(NiftiLoad, MalformedFilesAreFatal)
{
    TempDir dir;
    struct Case {
        const char* file;
        NiftiFixture fixture;
        // The message is a regular expression whose %s is replaced by the escaped file name.
        const char* message;  // %s: the file name as shown
        // Appended to the path write_nifti returns before that path goes into the message.
        const char* shown;    // suffix appended to the path in the message
    };
    // Starts from a valid float32 fixture and applies one change, so each case is malformed in one
    // way.
    auto with = [](auto change) {
        NiftiFixture f = small_fixture(16);
        change(f);
        return f;
    };
    // Worked sizes: a valid file is a 352-byte header block plus 32 bytes of samples, so cutting 8
    // * 4 + 4 + 1 = 37 bytes leaves 347, short of the 348-byte header. 32767 cubed, about 3.5e13
    // samples, is refused as wrong dimensions, while 1000 x 1000 x 1000 x 2 passes that check and
    // fails only when the samples run out.
    const std::vector<Case> cases = {
        {"bitpix.nii.gz", with([](NiftiFixture& f) { f.bitpix = 16; }),
         "Header of NIfTI file '%s' defines a wrong data type", ""},
        {"double.nii.gz", with([](NiftiFixture& f) { f.datatype = 64; }),
         "Header of NIfTI file '%s' defines an unsupported data type", ""},
        {"bitpix.hdr", with([](NiftiFixture& f) { f.bitpix = 8; }),
         "Header of NIfTI file '%s' defines a wrong data type", "/.img"},
        {"cut.nii.gz", with([](NiftiFixture& f) { f.cut_bytes = 4; }),
         "Unexpected end of NIfTI file '%s' when reading volume 0", ""},
        {"cut.nii", with([](NiftiFixture& f) { f.cut_bytes = 1; }),
         "Unexpected end of NIfTI file '%s' when reading volume 0", ""},
        {"cut2.nii.gz",
         with([](NiftiFixture& f) {
             // Two volumes with four bytes cut: volume 0 reads fully, so the message names volume
             // 1.
             f.set_dims({2, 2, 2, 2});
             f.values.assign(16, 1.0);
             f.cut_bytes = 4;
         }),
         "Unexpected end of NIfTI file '%s' when reading volume 1", ""},
        {"cut.hdr", with([](NiftiFixture& f) { f.cut_bytes = 2; }),
         "Unexpected end of NIfTI file '%s' when reading volume 0", "/.img"},
        {"header.nii", with([](NiftiFixture& f) { f.cut_bytes = 8 * 4 + 4 + 1; }),
         "NIfTI file '%s' has a wrong header size", ""},
        {"magic.nii.gz", with([](NiftiFixture& f) { f.magic = "n+0"; }),
         "File '%s' is not a NIfTI file \\(unknown header type definition\\)", ""},
        {"swapsize.nii", with([](NiftiFixture& f) {
             // The size field is stored big-endian as 540, which is 348 in neither byte order, so
             // no header form matches.
             f.big_endian = true;
             f.sizeof_hdr = 540;
         }),
         "File '%s' is not a NIfTI file \\(wrong header size definition\\)", ""},
        {"zerodim.nii.gz", with([](NiftiFixture& f) { f.dim[2] = 0; }),
         "Header of NIfTI file '%s' defines wrong dimensions", ""},
        {"negdim.nii.gz", with([](NiftiFixture& f) { f.dim[3] = -2; }),
         "Header of NIfTI file '%s' defines wrong dimensions", ""},
        {"overflow.nii.gz",
         with([](NiftiFixture& f) { f.set_dims({32767, 32767, 32767}); }),
         "Header of NIfTI file '%s' defines wrong dimensions", ""},
        {"huge.nii",
         with([](NiftiFixture& f) { f.set_dims({1000, 1000, 1000, 2}); }),
         "Unexpected end of NIfTI file '%s' when reading volume 0", ""},
        // A compressed file's length is known only as it is read: the claim
        // of two volumes of 4 GB is refused by the read, not by an allocation.
        {"huge.nii.gz",
         with([](NiftiFixture& f) { f.set_dims({1000, 1000, 1000, 2}); }),
         "Unexpected end of NIfTI file '%s' when reading volume 0", ""},
        {"offset.nii.gz", with([](NiftiFixture& f) {
             // Cutting 100000 + 32 - 352 = 99680 bytes from a file whose samples would end at byte
             // 100032 leaves only the first 352 bytes.
             f.vox_offset = 100000;  // samples announced far beyond the end
             f.cut_bytes = 100000 + 32 - 352;
         }),
         "Unexpected end of NIfTI file '%s' when reading volume 0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kzm_test::write_nifti(dir.file(c.file), c.fixture);
        std::string message = c.message;
        // Only the first %s is replaced; each message has one.
        message.replace(message.find("%s"), 2, quoted(path + c.shown));
        std::vector<float*> volumes(4);
        nifti_1_header hdr;
        int count, length;
        // Every message ends in a period and a newline.
        KZM_EXPECT_FATAL(Q_load_nifti(&hdr, &count, &length, volumes.data(), "%s", path.c_str()),
                     "WARNING: " + message + "\\.\n");
    }
    // No file exists under this name with any ending.
    const std::string missing = dir.file("missing");
    std::vector<float*> volumes(1);
    nifti_1_header hdr;
    int count, length;
    KZM_EXPECT_FATAL(Q_load_nifti(&hdr, &count, &length, volumes.data(), "%s", missing.c_str()),
                 "File '" + quoted(missing) + "' was not found or is not a NIfTI file \\(unknown extension\\)");
    // A pair whose image is missing fails in the opener.
    kzm_test::write_nifti(dir.file("lonely.hdr"), small_fixture(16));
    unlink(dir.file("lonely.img").c_str());
    const std::string lonely = dir.file("lonely.hdr");
    KZM_EXPECT_FATAL(Q_load_nifti(&hdr, &count, &length, volumes.data(), "%s", lonely.c_str()),
                 "File '" + quoted(dir.file("lonely.img")) + "' not found");
}

// A process that outlives a refusal (through the exit handler) gets nothing
// from the reader: no volume in its array and no file left open, also when the
// file ends after its first volume.
TEST(NiftiLoad, ARefusedMapHandsNothingToTheCaller)
{
    // Two volumes with the last four bytes cut: volume 0 reads fully and volume 1 fails, so a
    // filled slot would show a volume handed over before the refusal.
    TempDir dir;
    NiftiFixture f = small_fixture(16);
    f.set_dims({2, 2, 2, 2});
    f.values.assign(16, 1.0);
    f.cut_bytes = 4;
    struct Refused {};
    for (const char* name : {"cut.nii.gz", "cut.nii", "cut.hdr"}) {
        SCOPED_TRACE(name);
        const std::string path = kzm_test::write_nifti(dir.file(name), f);
        // dup returns the lowest free descriptor; closing it again leaves that number as the one a
        // later dup must get if the reader closed its file.
        const int free_fd = dup(0);
        close(free_fd);
        std::vector<float*> volumes(2, nullptr);
        nifti_1_header hdr;
        int count = 0, length = 0;
        // The handler turns the fatal exit into an exception so this process goes on; it is reset
        // to nullptr after, so the later refusals in other tests end the program.
        Q_set_exit_handler([](int, const char*) { throw Refused(); });
        EXPECT_THROW(Q_load_nifti(&hdr, &count, &length, volumes.data(), "%s", path.c_str()), Refused);
        Q_set_exit_handler(nullptr);
        // Both slots stay null even though volume 0 was read before the cut.
        EXPECT_EQ(volumes[0], nullptr);
        EXPECT_EQ(volumes[1], nullptr);
        const int after = dup(0);
        close(after);
        EXPECT_EQ(after, free_fd);
    }
}

// A compressed map that zlib had no memory for is no malformed map: with
// the address space beyond what a reading process holds stepped from none to
// enough, the reader reads the map or ends with the memory message (at some
// room naming the file), never with "wrong header size" or "unexpected end",
// never by an abort.
TEST(NiftiLoad, AMapWithoutMemoryToReadItIsNotCalledMalformed)
{
    if (kzm_test::address_sanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is beyond any such limit";
    TempDir dir;
    const std::string path = kzm_test::write_nifti(dir.file("map.nii.gz"), small_fixture(16));
    bool read = false, named = false;
    // Room grows in 4096-byte steps up to 2 << 20 bytes, at most 513 runs, and stops at the first
    // run that reads the map.
    for (long long room = 0; room <= 2 << 20 && !read; room += 4096) {
        SCOPED_TRACE(std::to_string(room) + " bytes of room");
        // Each attempt runs in its own process, as a resource limit holds for the whole process
        // that sets it.
        const kzm_test::RunResult r =
            kzm_test::run_program({kzm_test::test_helper("nifti_read_with_room"), std::to_string(room), path});
        if (r.status == 0) {
            EXPECT_EQ(r.out, "read\n");
            read = true;
            continue;
        }
        // A run that does not read the map must end with status 1 and the memory message, not with
        // a malformed-file message or an abort.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Not enough memory "), std::string::npos) << r.out;
        for (const char* wrong : {"header size", "Unexpected end", "not found", "terminate"})
            EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << r.out << r.err;
        // At least one refusal must name the file in the memory message, not only a general
        // out-of-memory line.
        named = named || r.out.find("Not enough memory to read NIfTI file '" + path + "'") != std::string::npos;
    }
    // Without a read the loop only saw refusals, and the room range would not reach a working
    // amount.
    EXPECT_TRUE(read);
    EXPECT_TRUE(named);
}

TEST(NiftiSave, HeaderFieldsAndLayout)
{
    TempDir dir;
    NiftiFixture f = small_fixture(16);
    // 7 x 3 = 21 volumes, so 21 slots are given to the loader below.
    f.set_dims({2, 2, 2, 7, 3});  // the template's extra dimensions are not kept
    f.values.assign(f.samples(), 0.0);
    f.intent_code = 1001;
    f.descrip = "template";
    f.qform_code = 1;
    f.quatern[2] = 1;
    f.qoffset[0] = 90;
    kzm_test::write_nifti(dir.file("template.nii.gz"), f);
    nifti_1_header hdr;
    int length = 0;
    int count = 0;
    std::vector<float*> volumes(21);
    Q_load_nifti(&hdr, &count, &length, volumes.data(), "%s", dir.file("template.nii.gz").c_str());
    // Only the header is wanted as a template; the volumes the loader allocated are freed.
    for (int v = 0; v < count; v++) free(volumes[v]);

    std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8}, b = {-1, -2, -3, -4, -5, -6, -7, -8};
    float* one[] = {a.data()};
    float* two[] = {a.data(), b.data()};
    // "%s/out" has no ending, so the writer adds .nii.gz, as the file read back below shows.
    Q_save_nifti(hdr, 3, 17.0f, 1, 8, one, "%s/out", dir.path().c_str());
    Q_save_nifti(hdr, 22, 0.0f, 2, 8, two, "%s/multi.nii.gz", dir.path().c_str());
    // A name that already ends in .nii.gz is not extended again.
    EXPECT_FALSE(kzm_test::file_exists(dir.file("multi.nii.gz.nii.gz")));

    NiftiImage out;
    ASSERT_TRUE(kzm_test::read_nifti(dir.file("out.nii.gz"), &out));
    // 348 header bytes, four zero extension bytes, then eight floats: 352 + 32 = 384.
    EXPECT_EQ(out.raw.size(), 352u + 4 * 8);
    EXPECT_EQ(out.raw.substr(348, 4), std::string(4, '\0'));
    EXPECT_EQ(out.magic, std::string("n+1\0", 4));
    EXPECT_EQ(out.sizeof_hdr, 348);
    // One volume is written as 3-D with dims 4 to 7 set to 1; the template's 7 and 3 are dropped.
    const short dims[8] = {3, 2, 2, 2, 1, 1, 1, 1};
    for (int i = 0; i < 8; i++) EXPECT_EQ(out.dim[i], dims[i]) << i;
    EXPECT_EQ(out.datatype, 16);
    EXPECT_EQ(out.bitpix, 32);
    EXPECT_EQ(out.vox_offset, 352.0f);
    EXPECT_EQ(out.intent_code, 3);
    EXPECT_EQ(out.intent_p1, 17.0f);
    EXPECT_EQ(out.sform_code, 4);
    EXPECT_EQ(out.srow_x[3], 90.0f);
    EXPECT_EQ(out.descrip, "template");
    EXPECT_EQ(out.qform_code, 1);  // fields the writer does not set pass through
    EXPECT_EQ(out.quatern[2], 1.0f);
    EXPECT_EQ(out.qoffset[0], 90.0f);
    EXPECT_EQ(out.values, a);

    NiftiImage multi;
    ASSERT_TRUE(kzm_test::read_nifti(dir.file("multi.nii.gz"), &multi));
    // Two volumes make the map 4-D with dim[4] = 2.
    EXPECT_EQ(multi.dim[0], 4);
    EXPECT_EQ(multi.dim[4], 2);
    EXPECT_EQ(multi.dim[5], 1);
    EXPECT_EQ(multi.intent_code, 22);
    ASSERT_EQ(multi.values.size(), 16u);
    // The second volume follows the first, so sample 8 is b[0].
    EXPECT_EQ(multi.values[8], -1.0f);
}

// A big-endian image loads like its little-endian twin and is saved back in
// host order; reading the saved map gives the same values again.
TEST(NiftiSave, RoundTripFromOtherByteOrder)
{
    TempDir dir;
    // Big-endian int16 samples with slope 0.5, so the loaded floats are the halves.
    NiftiFixture f = small_fixture(4, {-1, 2, -3, 4, -5, 6, -7, 8});
    f.big_endian = true;
    f.scl_slope = 0.5f;
    kzm_test::write_nifti(dir.file("be.nii"), f);
    const Loaded first = load(dir.file("be.nii"));
    std::vector<float> values = first.data[0];
    float* one[] = {values.data()};
    // The loaded header, already float32 and unscaled, is the template for the save.
    Q_save_nifti(first.hdr, 1001, 0.0f, 1, first.length, one, "%s", dir.file("again").c_str());

    const std::string bytes = kzm_test::read_gz(dir.file("again.nii.gz"));
    nifti_1_header raw;
    ASSERT_GE(bytes.size(), sizeof raw);
    // The bytes go into the struct unswapped, so dim[0] reads 3 only if the file was written in
    // host order.
    memcpy(&raw, bytes.data(), sizeof raw);
    EXPECT_EQ(raw.dim[0], 3);  // host order
    EXPECT_EQ(raw.scl_slope, 1.0f);
    const Loaded second = load(dir.file("again.nii.gz"));
    // Each value is scaled once: -1 x 0.5 = -0.5, with no second halving on save or reload.
    EXPECT_EQ(second.data[0], (std::vector<float>{-0.5f, 1, -1.5f, 2, -2.5f, 3, -3.5f, 4}));
    EXPECT_EQ(second.hdr.intent_code, 1001);
}

TEST(NiftiSave, FailedWriteIsFatalAndLeavesTheEarlierFile)
{
    TempDir dir;
    nifti_1_header hdr;
    // A zeroed header with 4 x 4 x 4 = 64 float samples, enough for the writer.
    memset(&hdr, 0, sizeof hdr);
    hdr.datatype = 16;
    hdr.bitpix = 32;
    hdr.dim[1] = hdr.dim[2] = hdr.dim[3] = 4;
    std::vector<float> values(64, 1.0f);
    float* one[] = {values.data()};
    const std::string absent = dir.file("absent/out.nii.gz");
    KZM_EXPECT_FATAL(Q_save_nifti(hdr, 0, 0, 1, 64, one, "%s", absent.c_str()),
                     "Compressed file '" + quoted(absent) + "' not writable: its folder '" +
                         quoted(dir.file("absent")) + "' does not exist\\.");
    // The file opens but no byte can be stored: the writer must not report
    // success, and names the error of the write.
    const std::string full = dir.file("full.nii.gz");
    // Opening /dev/full succeeds but each write fails with ENOSPC, so the failure shows only once
    // bytes are stored.
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    KZM_EXPECT_FATAL(Q_save_nifti(hdr, 0, 0, 1, 64, one, "%s", full.c_str()),
                     "File '" + quoted(full) + "' not writable: No space left on device\\.");
    struct stat st;
    // lstat checks the link itself; stat would follow it to /dev/full.
    EXPECT_EQ(lstat(full.c_str(), &st), 0) << "the link named as output is not removed";
    // dim[4] cannot describe more than 32767 volumes.
    std::vector<float*> many(32768, values.data());
    const std::string big = dir.file("big.nii.gz");
    // 32768 is one past the largest value dim[4], a short, can hold; the writer refuses before
    // creating the file.
    KZM_EXPECT_FATAL(Q_save_nifti(hdr, 0, 0, 32768, 64, many.data(), "%s", big.c_str()),
                 "NIfTI file '" + quoted(big) + "' cannot hold 32768 volumes");
    EXPECT_FALSE(kzm_test::file_exists(big));

    // A write that fails part way (here beyond a file-size limit) names the
    // error, and leaves the map saved earlier under that name as it was, and
    // nothing beside it.
    hdr.dim[1] = hdr.dim[2] = hdr.dim[3] = 20;
    std::vector<float> noisy(8000);
    for (size_t i = 0; i < noisy.size(); i++) noisy[i] = std::sin(0.7f * i) * 1000.0f + i;
    one[0] = noisy.data();
    const std::string map = dir.file("map.nii.gz");
    // Content the failed save must leave as it was.
    kzm_test::write_file(map, "the earlier map");
    // Runs in a child process so the file-size limit and the exit stay there; stdout goes to
    // stderr, where EXPECT_EXIT matches the message.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm_test::limit_file_size(4096);
            Q_save_nifti(hdr, 0, 0, 1, 8000, one, "%s", map.c_str());
        },
        ::testing::ExitedWithCode(1), "File '" + quoted(map) + "' not writable: File too large\\.");
    EXPECT_EQ(kzm_test::read_file(map), "the earlier map");
    // No temporary file is left beside map.nii.gz, and no big.nii.gz or absent folder was created.
    EXPECT_EQ(kzm_test::list_folder(dir.path()), (std::vector<std::string>{"full.nii.gz", "map.nii.gz"}));
}


// The map written by the library is read by an independent NIfTI reader
// (Debian's nibabel) with the same shape, intent, affine and values.
TEST(NiftiSave, ReadableByNibabel)
{
    const std::string python = "/usr/bin/python3";
    // The test is skipped where Python or nibabel is missing.
    if (kzm_test::run_program({python, "-c", "import nibabel"}).status != 0)
        GTEST_SKIP() << "nibabel is not installed";
    TempDir dir;
    NiftiFixture f;
    const float size[3] = {-2, 2, 2}, origin[3] = {90, -126, -72};
    f.set_grid(3, 4, 5, size, origin);
    // Sample i holds 0.25 i - 3 with i = x + 3y + 12z: voxel (2, 1, 0) is sample 5, giving -1.75;
    // (2, 3, 4) is sample 59, giving 11.75.
    for (size_t i = 0; i < f.samples(); i++) f.values.push_back(0.25 * static_cast<double>(i) - 3);
    kzm_test::write_nifti(dir.file("in.nii"), f);
    const Loaded in = load(dir.file("in.nii"));
    std::vector<float> values = in.data[0];
    float* one[] = {values.data()};
    Q_save_nifti(in.hdr, 3, 21.0f, 1, in.length, one, "%s", dir.file("map").c_str());

    const std::string script =
        "import nibabel, sys\n"
        "im = nibabel.load(sys.argv[1])\n"
        "h = im.header\n"
        "d = im.get_fdata()\n"
        "print(im.shape, int(h['intent_code']), float(h['intent_p1']), int(h['sform_code']))\n"
        "print(' '.join('%g' % v for v in im.affine[:3].ravel()))\n"
        "print('%g %g %g' % (d[0, 0, 0], d[2, 1, 0], d[2, 3, 4]))\n";
    // The script prints the shape with intent code, intent_p1 and sform code, then the top three
    // rows of the affine, then three voxels.
    const kzm_test::RunResult r = kzm_test::run_program({python, "-c", script, dir.file("map.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Voxel (i, j, k) holds 0.25 (i + 3 j + 12 k) - 3.
    EXPECT_EQ(r.out,
              "(3, 4, 5) 3 21.0 4\n"
              "-2 0 0 90 0 2 0 -126 0 0 2 -72\n"
              "-3 -1.75 11.75\n");
}

TEST(NiftiTransform, MniAndTalairachToIndices)
{
    nifti_1_header hdr;
    memset(&hdr, 0, sizeof hdr);
    // The sform maps index to MNI millimetres, for example x = -2 i + 90.
    const float rows[3][4] = {{-2, 0, 0, 90}, {0, 2, 0, -126}, {0, 0, 2, -72}};
    memcpy(hdr.srow_x, rows[0], sizeof rows[0]);
    memcpy(hdr.srow_y, rows[1], sizeof rows[1]);
    memcpy(hdr.srow_z, rows[2], sizeof rows[2]);

    hdr.sform_code = 4;
    // The result maps millimetres to indices, the inverse of the sform, as a 4 x 4 matrix.
    gsl_matrix* m = Q_nifti_transf(hdr);
    ASSERT_NE(m, nullptr);
    // MNI (0, 0, 0) is voxel (45, 63, 36); (10, 20, 30) is (40, 73, 51).
    const double expect[3] = {45, 63, 36};
    // The translation column is the index of MNI (0, 0, 0): (0 - 90) / -2 = 45, (0 + 126) / 2 =
    // 63, (0 + 72) / 2 = 36.
    for (int r = 0; r < 3; r++) EXPECT_NEAR(gsl_matrix_get(m, r, 3), expect[r], 1e-9);
    // x = 10 goes to 10 x (-0.5) + 45 = 40.
    EXPECT_NEAR(gsl_matrix_get(m, 0, 0) * 10 + gsl_matrix_get(m, 0, 3), 40, 1e-9);
    // The bottom row stays that of an affine map.
    EXPECT_NEAR(gsl_matrix_get(m, 3, 3), 1, 1e-12);
    gsl_matrix_free(m);

    // Talairach image: MNI (10, 20, 30) goes first to Talairach millimetres by
    // the pooled transform, then through the image's inverse sform.
    hdr.sform_code = 3;
    m = Q_nifti_transf(hdr);
    ASSERT_NE(m, nullptr);
    // The MNI-to-Talairach coefficients applied to the point (10, 20, 30).
    const double tal[3] = {0.9357 * 10 + 0.0029 * 20 - 0.0072 * 30 - 1.0423,
                           -0.0065 * 10 + 0.9396 * 20 - 0.0726 * 30 - 1.394,
                           0.0103 * 10 + 0.0752 * 20 + 0.8967 * 30 + 3.6475};
    // Then the image's inverse sform per axis, as its sform has no rotation.
    const double index[3] = {(tal[0] - 90) / -2, (tal[1] + 126) / 2, (tal[2] + 72) / 2};
    for (int r = 0; r < 3; r++) {
        const double got = gsl_matrix_get(m, r, 0) * 10 + gsl_matrix_get(m, r, 1) * 20 +
                           gsl_matrix_get(m, r, 2) * 30 + gsl_matrix_get(m, r, 3);
        EXPECT_NEAR(got, index[r], 1e-9) << r;
    }
    gsl_matrix_free(m);

    // Codes 0, 1 and 2 give no matrix, so callers must check for null.
    for (short code : {0, 1, 2}) {
        hdr.sform_code = code;
        EXPECT_EQ(Q_nifti_transf(hdr), nullptr) << code;
    }
}

namespace {

// An input image on a 3 mm grid whose origin lies off the 2 mm template grid.
nifti_1_header off_grid_header(short nx, short ny, short nz)
{
    nifti_1_header hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.dim[0] = 3;
    hdr.dim[1] = nx;
    hdr.dim[2] = ny;
    hdr.dim[3] = nz;
    hdr.sform_code = 4;
    // 3 mm voxels with origin (-5.5, -4, -7): index i lies at 3 i - 5.5 mm, so 2 mm output points
    // fall between samples.
    hdr.srow_x[0] = 3;
    hdr.srow_x[3] = -5.5f;
    hdr.srow_y[1] = 3;
    hdr.srow_y[3] = -4;
    hdr.srow_z[2] = 3;
    hdr.srow_z[3] = -7;
    return hdr;
}

}  // namespace

TEST(NiftiResample, TrilinearOntoTemplateGrid)
{
    const short nx = 4, ny = 4, nz = 4;
    nifti_1_header hdr = off_grid_header(nx, ny, nz);
    std::vector<float> in(64);
    // (i x 37) % 11 - 3 gives values from -3 to 7 in an irregular order, so a wrong corner or
    // weight changes the result.
    for (int i = 0; i < 64; i++) in[i] = static_cast<float>((i * 37) % 11) - 3.0f;

    // Output grid: 2 mm voxels along +x, origin (-4, -2, -6), 3 x 3 x 3.
    short out_dim[3] = {3, 3, 3};
    float out_size[3] = {2, 2, 2}, out_origin[3] = {-4, -2, -6};
    // Filled with -99 so that a voxel the resampler does not write fails the comparison.
    std::vector<float> out(27, -99.0f);
    // A writable array, as the function's name parameter is a non-const char pointer.
    char name[] = "study.nii.gz";
    Q_trilinear_interp(name, hdr, in.data(), out.data(), out_dim, out_size, out_origin);

    // By hand: output voxel (1, 1, 1) is at mm (-2, 0, -4), the input position
    // ((-2 + 5.5) / 3, (0 + 4) / 3, (-4 + 7) / 3) = (7/6, 4/3, 1): between
    // i 1..2, j 1..2, on slice k 1, with di = 1/6, dj = 1/3.
    auto P = [&](int i, int j, int k) { return in[i + 4 * (j + 4 * k)]; };
    const double di = 1.0 / 6, dj = 1.0 / 3;
    const double hand = (1 - di) * ((1 - dj) * P(1, 1, 1) + dj * P(1, 2, 1)) +
                        di * ((1 - dj) * P(2, 1, 1) + dj * P(2, 2, 1));
    EXPECT_NEAR(out[1 + 3 * (1 + 3 * 1)], hand, 1e-5);

    // Every output voxel against a straightforward evaluation.
    for (int k = 0; k < 3; k++)
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 3; i++) {
                // Output voxel (i, j, k) lies at mm (-4 + 2i, -2 + 2j, -6 + 2k); dividing by 3
                // after the origin shift gives the continuous input index.
                const double x = -4 + 2 * i, y = -2 + 2 * j, z = -6 + 2 * k;
                const double ci = (x + 5.5) / 3, cj = (y + 4) / 3, ck = (z + 7) / 3;
                double expect = 0;
                // Points with a negative index or one past 3 (the last index of a 4-sample axis)
                // expect 0; ceil lets a point lying on index 3 itself count as inside.
                if (ci >= 0 && cj >= 0 && ck >= 0 && std::ceil(ci) <= 3 && std::ceil(cj) <= 3 &&
                    std::ceil(ck) <= 3) {
                    const int i0 = static_cast<int>(ci), j0 = static_cast<int>(cj), k0 = static_cast<int>(ck);
                    const double a = ci - i0, b = cj - j0, c = ck - k0;
                    for (int corner = 0; corner < 8; corner++) {
                        const int u = corner & 1, v = (corner >> 1) & 1, w = (corner >> 2) & 1;
                        const double weight = (u ? a : 1 - a) * (v ? b : 1 - b) * (w ? c : 1 - c);
                        // Skipping weight 0 keeps a point on the last slice from reading index 4,
                        // which does not exist.
                        if (weight > 0) expect += weight * P(i0 + u, j0 + v, k0 + w);
                    }
                }
                EXPECT_NEAR(out[i + 3 * (j + 3 * k)], expect, 1e-5) << i << j << k;
            }
}

TEST(NiftiResample, LastSliceKeptAndBeyondIsZero)
{
    // A 1 mm input grid with origin 0: the mm coordinate is the index itself.
    nifti_1_header hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.dim[0] = 3;
    hdr.dim[1] = hdr.dim[2] = hdr.dim[3] = 3;
    hdr.sform_code = 4;
    // Identity sform with origin 0, so millimetres equal indices.
    hdr.srow_x[0] = hdr.srow_y[1] = hdr.srow_z[2] = 1;
    std::vector<float> in(27);
    for (int i = 0; i < 27; i++) in[i] = static_cast<float>(i + 1);
    // Output voxels along x at mm 0, 2 (the last slice) and 4 (beyond it).
    short out_dim[3] = {3, 1, 1};
    // y and z sit at 2, the last index, so only x varies.
    float out_size[3] = {2, 1, 1}, out_origin[3] = {0, 2, 2};
    std::vector<float> out(3, -1.0f);
    char name[] = "edge.nii";
    Q_trilinear_interp(name, hdr, in.data(), out.data(), out_dim, out_size, out_origin);
    // x = 0 takes in[0 + 3 x (2 + 3 x 2)] = in[24], which holds 25.
    EXPECT_EQ(out[0], in[0 + 3 * (2 + 3 * 2)]);
    // x = 2 lies on the last slice and is kept, although no sample lies above it.
    EXPECT_EQ(out[1], in[2 + 3 * (2 + 3 * 2)]);
    // x = 4 lies beyond the grid, so the voxel is 0.
    EXPECT_EQ(out[2], 0.0f);
}

TEST(NiftiResample, RefusesOtherSpacesAndSingularTransforms)
{
    nifti_1_header hdr = off_grid_header(2, 2, 2);
    std::vector<float> in(8, 1.0f), out(8);
    short out_dim[3] = {2, 2, 2};
    float out_size[3] = {2, 2, 2}, out_origin[3] = {0, 0, 0};
    char name[] = "scanner.nii";
    // Codes 0 and 2 are refused with the same request to convert the image.
    for (short code : {0, 2}) {
        hdr.sform_code = code;
        KZM_EXPECT_FATAL(Q_trilinear_interp(name, hdr, in.data(), out.data(), out_dim, out_size, out_origin),
                     "Header of NIfTI file 'scanner\\.nii' specifies a space other than MNI or "
                     "Talairach\\. Please convert the image");
    }
    hdr.sform_code = 4;
    // A zero z scale makes the sform singular, so it cannot be inverted.
    hdr.srow_z[2] = 0;
    KZM_EXPECT_FATAL(Q_trilinear_interp(name, hdr, in.data(), out.data(), out_dim, out_size, out_origin),
                 "Header of NIfTI file 'scanner\\.nii' defines a singular sform transform");
}

TEST(NiftiFromVoxels, PlacesValuesAtTheirIndices)
{
    short dim[3] = {91, 109, 91};
    float size[3] = {-2, 2, 2}, origin[3] = {90, -126, -72};
    // Points are in millimetres: (0, 0, 0) maps to index (45, 63, 36) and (90, -126, -72) to index
    // 0, while x = -300 maps to (-300 - 90) / -2 = 195, past the 91 columns.
    voxel points[3] = {{0, 0, 0}, {90, -126, -72}, {-300, 0, 0}};
    float values[3] = {5, 7, 9};
    float* img = nullptr;
    Q_nifti_from_voxels(&img, 3, points, values, dim, size, origin);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img[45 + 91 * (63 + 109 * 36)], 5.0f);
    EXPECT_EQ(img[0], 7.0f);
    double sum = 0;
    for (int i = 0; i < 91 * 109 * 91; i++) sum += img[i];
    // Only 5 and 7 were placed: 5 + 7 = 12.
    EXPECT_EQ(sum, 12.0);  // the point far off the grid is skipped
    free(img);
}

// Loaded images in MNI (4) and Talairach (3) space resample like a direct
// evaluation: MNI millimetres (to Talairach by the pooled transform for code
// 3), through the image's sform to continuous indices, then trilinear
// weights. An image without a standard space (0) is refused.
TEST(NiftiResample, LoadedImagesBySformCode)
{
    TempDir dir;
    const short n = 8;
    const double size = 3, origin = -10;
    NiftiFixture f;
    const float sizes[3] = {3, 3, 3}, origins[3] = {-10, -10, -10};
    // An 8 x 8 x 8 grid of 3 mm voxels with origin -10 on each axis.
    f.set_grid(n, n, n, sizes, origins);
    f.datatype = 4;
    for (int k = 0; k < n; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++) f.values.push_back((i * j + k * k) % 23 - 11);
    const double mni2tal[3][4] = {{0.9357, 0.0029, -0.0072, -1.0423},
                                  {-0.0065, 0.9396, -0.0726, -1.394},
                                  {0.0103, 0.0752, 0.8967, 3.6475}};
    short out_dim[3] = {6, 6, 5};
    // Output x runs from 6 down to -4 mm, y from -6 to 4 and z from -4 to 4.
    float out_size[3] = {-2, 2, 2}, out_origin[3] = {6, -6, -4};

    for (short code : {4, 3}) {
        SCOPED_TRACE(code);
        f.sform_code = code;
        const std::string name = dir.file("space" + std::to_string(code) + ".nii.gz");
        kzm_test::write_nifti(name, f);
        const Loaded in = load(name);
        // 6 x 6 x 5 = 180 output voxels, each preset to -1.
        std::vector<float> values = in.data[0], out(180, -1.0f);
        // &std::string(name)[0] gives the function the writable char pointer it takes.
        Q_trilinear_interp(&std::string(name)[0], in.hdr, values.data(), out.data(), out_dim, out_size,
                           out_origin);
        for (int k = 0; k < 5; k++)
            for (int j = 0; j < 6; j++)
                for (int i = 0; i < 6; i++) {
                    double p[3] = {6.0 - 2 * i, -6.0 + 2 * j, -4.0 + 2 * k};
                    // For Talairach code 3 the MNI point first goes through the same coefficients
                    // as the transform test.
                    if (code == 3) {
                        double t[3];
                        for (int r = 0; r < 3; r++)
                            t[r] = mni2tal[r][0] * p[0] + mni2tal[r][1] * p[1] + mni2tal[r][2] * p[2] +
                                   mni2tal[r][3];
                        std::copy(t, t + 3, p);
                    }
                    double c[3];
                    int lo[3];
                    for (int a = 0; a < 3; a++) {
                        // With a diagonal sform of 3 and offset -10, index = (mm + 10) / 3; x = 6
                        // gives 16 / 3, about 5.33.
                        c[a] = (p[a] - origin) / size;
                        lo[a] = static_cast<int>(std::floor(c[a]));
                        // Every point stays between samples 0 and 7, so no edge rule applies; with
                        // lo = 5 the upper corner is 6.
                        ASSERT_TRUE(lo[a] >= 0 && lo[a] + 1 <= n - 1);  // inside, away from the faces
                    }
                    double expect = 0;
                    for (int corner = 0; corner < 8; corner++) {
                        const int d[3] = {corner & 1, (corner >> 1) & 1, (corner >> 2) & 1};
                        double weight = 1;
                        for (int a = 0; a < 3; a++) weight *= d[a] ? c[a] - lo[a] : 1 - (c[a] - lo[a]);
                        expect += weight * f.values[(lo[0] + d[0]) + n * ((lo[1] + d[1]) + n * (lo[2] + d[2]))];
                    }
                    EXPECT_NEAR(out[i + 6 * (j + 6 * k)], expect, 1e-4) << i << j << k;
                }
    }

    // Code 0 names no standard space, so the resampler must refuse the loaded image.
    f.sform_code = 0;
    const std::string scanner = kzm_test::write_nifti(dir.file("scanner.nii.gz"), f);
    const Loaded in = load(scanner);
    std::vector<float> values = in.data[0], out(180);
    KZM_EXPECT_FATAL(Q_trilinear_interp(&std::string(scanner)[0], in.hdr, values.data(), out.data(), out_dim,
                                    out_size, out_origin),
                 "specifies a space other than MNI or Talairach");
}
