// Car 0101 and car 0102 drives: every table row at both of its edges, and the
// values past the tables.
#include <gtest/gtest.h>

#include "actuation/car.hpp"
#include "actuation/gpio_pwm_car0102.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "log_capture.hpp"
#include "sim_ops.hpp"

using namespace ops;

namespace {

// One table row: every val from lo to hi, both included, gives the duty out.
struct Row {
    int lo, hi;
    long out;
};

// Throttle rows, pin 21.
const Row forward_rows[] = {
    {0, 49, 75},    {50, 55, 71},   {56, 60, 70},   {61, 65, 70},   {66, 70, 70},   {71, 75, 69},
    {76, 90, 68},   {91, 100, 68},  {101, 110, 66}, {111, 120, 65}, {121, 130, 64}, {131, 140, 62},
    {141, 150, 60}, {151, 160, 59}, {161, 170, 58}, {171, 180, 57}, {181, 190, 56}, {191, 200, 55},
};
// 101-110 holds 80, the duty of the row below it.
const Row reverse_rows[] = {
    {0, 49, 75},    {50, 55, 76},   {56, 60, 77},   {61, 65, 77},   {66, 70, 78},   {71, 75, 78},
    {76, 90, 79},   {91, 100, 80},  {101, 110, 80}, {111, 120, 81}, {121, 130, 82}, {131, 140, 83},
    {141, 150, 84}, {151, 160, 85}, {161, 170, 86}, {171, 180, 87}, {181, 190, 88}, {191, 200, 89},
};
// Steering duty on pin 2 for the angle of each row (the angle in the comment).
const Row left_rows[] = {
    {0, 44, 75 /*90*/},    {45, 51, 86 /*110*/},   {52, 57, 91 /*120*/},    {58, 63, 97 /*130*/},
    {64, 69, 97 /*130*/},  {70, 75, 102 /*140*/},  {76, 81, 105 /*145*/},   {82, 87, 108 /*150*/},
    {88, 93, 108 /*150*/}, {94, 100, 113 /*160*/}, {101, 107, 119 /*170*/}, {108, 120, 125 /*180*/},
};
// The steering duties lie on a line from 25 at 0 degrees to 125 at 180 degrees, cut to whole
// counts. For 70 degrees that is 25 + 70 * 100 / 180 = 63.9, so 63.
const Row right_rows[] = {
    {0, 44, 75 /*90*/},  {45, 51, 63 /*70*/},  {52, 57, 61 /*66*/},   {58, 63, 59 /*62*/},
    {64, 69, 55 /*55*/}, {70, 75, 50 /*45*/},  {76, 81, 47 /*40*/},   {82, 87, 41 /*30*/},
    {88, 93, 41 /*30*/}, {94, 100, 36 /*20*/}, {101, 107, 30 /*10*/}, {108, 120, 25 /*0*/},
};

// Forward motor duty, car 0102 (val 0 has its own path).
const Row car0102_forward_rows[] = {
    {1, 49, 1000},   {50, 55, 650},   {56, 60, 600},   {61, 65, 550},   {66, 70, 500},
    {71, 75, 450},   {76, 100, 400},  {101, 120, 350}, {121, 130, 300}, {131, 140, 250},
    {141, 150, 200}, {151, 160, 150}, {161, 170, 100}, {171, 190, 50},  {191, 200, 0},
};
// Reverse starts at 0 and rises to 510, while the forward duty falls from 1000 to 0 as val grows.
// The slopes are opposite, so one table cannot stand in for the other.
const Row car0102_reverse_rows[] = {
    {0, 49, 0},      {50, 90, 160},   {91, 100, 185},  {101, 110, 210}, {111, 120, 235}, {121, 130, 260},
    {131, 140, 285}, {141, 160, 310}, {161, 170, 335}, {171, 180, 360}, {181, 190, 385}, {191, 200, 510},
};

using Drive = void (*)(const uint8_t*);

// Each row at both edges writes `prefix` then the row's duty on `pin`.
void expect_rows(Drive d, int mode_byte, const Ops& prefix, int pin, std::span<const Row> rows) {
    // Testing both edges pins the border between neighbouring rows: forward val 49 must give 75
    // and val 50 already 71. The whole list of writes is compared, so an extra write or a
    // different order fails too.
    for (const Row& r : rows)
        for (int val : {r.lo, r.hi})
            EXPECT_EQ(drive(d, mode_byte, val), prefix + Ops{pwm(pin, r.out)})
                << "mode " << mode_byte << " val " << val;
}

class CarDrive : public Board {};

TEST_F(CarDrive, Car0101RowsAtTheirEdges) {
    // Capturing begins before the start-up routine, so the check at the end covers its messages as
    // well as those of the drive calls.
    fixture::LogCapture log;
    car_Init_0101();
    // The mode byte picks both table and pin: 1 and 2 are forward and reverse on pin 21, 3 and 4
    // are left and right on pin 2.
    expect_rows(speed_change, 1, {}, 21, forward_rows);
    expect_rows(speed_change, 2, {}, 21, reverse_rows);
    expect_rows(speed_change, 3, {}, 2, left_rows);
    expect_rows(speed_change, 4, {}, 2, right_rows);
    EXPECT_TRUE(log.messages().empty()) << "the drive logs nothing";
}

TEST_F(CarDrive, Car0101PastTheTablesAndOtherModesWriteNothing) {
    car_Init_0101();
    // An empty writes list means the command must leave the board alone. The throttle tables end
    // at 200 and the steering tables at 120, so 201 and 121 are the first values past them, and
    // 255 is the largest a byte can hold.
    struct Case {
        int type, mode, val;
        Ops writes;
    } const cases[] = {
        {1, 1, 201, {}},          {1, 2, 201, {}},           {1, 1, 255, {}}, {1, 3, 121, {}},
        {1, 4, 121, {}},          {1, 4, 255, {}},           {1, 0, 50, {}},  {1, 5, 50, {}},
        {1, 255, 0, {}},          {9, 1, 50, {pwm(21, 71)}},  // the motion type byte is not read
        {0, 4, 45, {pwm(2, 63)}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(drive(speed_change, c.mode, c.val, c.type), c.writes)
            << "type " << c.type << " mode " << c.mode << " val " << c.val;
}

// The pulse is narrowed to single precision before the duty: 18, 36, 81, 108 and
// 117 degrees would each come out one count off if kept in double.
TEST_F(CarDrive, SteeringDutyClampedAndInSinglePrecision) {
    // Angles outside 0 to 180 are held to the ends, so -5 gives 25 and 200 gives 125. The five
    // listed odd angles would land exactly on a whole count, where the smallest rounding error
    // decides: 36 degrees is 45 on paper but comes out as 44, and 117 gives 89 instead of 90,
    // while 18 still gives 35.
    for (auto [angle, duty] : {std::pair{-5, 25},
                               {0, 25},
                               {90, 75},
                               {180, 125},
                               {200, 125},
                               {18, 35},
                               {36, 44},
                               {81, 70},
                               {108, 85},
                               {117, 89}}) {
        EXPECT_EQ(run([a = angle] { car_calculate_L_R(a); }), (Ops{pwm(2, duty)})) << angle;
        EXPECT_EQ(run([a = angle] { car0102_calculate_L_R(a); }), (Ops{pwm(2, duty)})) << angle;
    }
}

TEST_F(CarDrive, Car0102RowsAtTheirEdges) {
    car_Init_0102();
    // The direction pin is written on every throttle command, before the duty, even when its level
    // does not change. Steering has an empty prefix because it must not touch pin 26.
    expect_rows(car0102_speed_change, 1, {dw(26, 1)}, 21, car0102_forward_rows);
    expect_rows(car0102_speed_change, 2, {dw(26, 0)}, 21, car0102_reverse_rows);
    expect_rows(car0102_speed_change, 3, {}, 2, left_rows);
    expect_rows(car0102_speed_change, 4, {}, 2, right_rows);
}

TEST_F(CarDrive, Car0102DirectionPinAndItsLogLines) {
    fixture::LogCapture log;
    car_Init_0102();
    // Forward with val 0 raises pin 26, lowers it again and writes duty 0, which is the state
    // start-up leaves. Past the tables, modes 1 and 2 still set the direction pin but write no
    // duty, so pin 21 keeps its last one.
    struct Case {
        int mode, val;
        Ops writes;
        std::vector<std::string> lines;
    } const cases[] = {
        {1, 0, {dw(26, 1), dw(26, 0), pwm(21, 0)}, {"pin:26,1", "pin:26,0"}},
        {1, 201, {dw(26, 1)}, {"pin:26,1"}},
        {2, 201, {dw(26, 0)}, {"pin:26,0"}},
        {2, 255, {dw(26, 0)}, {"pin:26,0"}},
        {3, 121, {}, {}},
        {4, 200, {}, {}},
        {0, 100, {}, {}},
        {5, 100, {}, {}},
    };
    for (const Case& c : cases) {
        // The capture keeps growing over the whole loop, so the count taken here marks where this
        // case's own lines begin.
        const std::size_t before = log.messages().size();
        EXPECT_EQ(drive(car0102_speed_change, c.mode, c.val), c.writes)
            << "mode " << c.mode << " val " << c.val;
        const auto lines = log.messages();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.lines)
            << "mode " << c.mode << " val " << c.val;
    }
}

TEST_F(CarDrive, OneChannelPerCommandTheOtherKeepsItsDuty) {
    car_Init_0101();
    drive(speed_change, 1, 200);  // throttle 55
    drive(speed_change, 3, 108);  // steering 125
    drive(speed_change, 1, 201);  // nothing
    // Reads the state of the pins instead of the list of writes, which shows what is left after
    // the whole sequence: val 201 did not disturb the 55 set by val 200, and neither channel reset
    // the other.
    EXPECT_EQ(sim::pin(21).pwm_value, 55);
    EXPECT_EQ(sim::pin(2).pwm_value, 125);
}

}  // namespace
