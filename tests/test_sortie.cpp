#include "sortie.hpp"

#include <gtest/gtest.h>

TEST(Json, GuillemetsEtBarres) {
    EXPECT_EQ(json("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(json("\\"), "\"\\\\\"");
}
