// Shared fixture of the data model tests: a temporary configuration
// directory, param.xml written from a text, the tree reset between tests.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "datamodel/TRF_param.h"
#include "datamodel/attri_conf.h"

class DataModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes param.xml with the given text.
    void write_param_xml(const std::string &text);
    // Wraps a model (root obj element text) and a function list into a
    // complete param.xml text, the library pointing at lib.
    std::string wrap(const std::string &model, const std::string &extra_funcs = "",
                     const std::string &lib = "") const;
    // Loads text as param.xml, capturing the log; returns init_object_tree's result.
    int load(const std::string &text);
    // Writes attri.conf from count and records.
    void write_attri(int32_t count, const std::vector<TR_param_attr> &records, size_t trailing = 0);
    static TR_param_attr rec(const char *name, int noti, const char *access = "Subscriber");
    // The file's bytes.
    std::string file_bytes(const std::string &path) const;

    std::string dir_;
    std::string log_;         // log text captured by load()
    std::string fake_lib_;    // short symlink to the fake device library
    std::string devsim_lib_;  // short symlink to the simulated gateway
};

// Names of the child objects of obj in list order ("0,1,3").
std::string child_names(const tr_obj *obj);
// Names of the parameters of obj in list order ("A,D,C,B").
std::string param_names(const tr_obj *obj);
