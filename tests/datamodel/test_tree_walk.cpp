// The tree walker on a hand-made tree: the order every listing RPC puts on
// the wire, templates left out with everything below them, a visitor that
// stops the walk, and the template and instance tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/tree_walk.h"
#include "runtime/text.h"

namespace {

// A tree built from plain records, so the walk is checked apart from the
// loader. Objects and parameters live in vectors reserved up front: they are
// never reallocated, so the links stay valid.
class HandTree {
public:
    HandTree()
    {
        objs_.reserve(32);
        params_.reserve(32);
    }

    tr_obj *obj(const char *name, tr_obj *parent)
    {
        objs_.push_back(tr_obj{});
        tr_obj *o = &objs_.back();
        copy_text(o->name, name);
        o->parent = parent;
        if (parent) {
            tr_obj **link = &parent->child;
            while (*link)
                link = &(*link)->next;
            *link = o;
        }
        return o;
    }

    void param(const char *name, tr_obj *parent)
    {
        params_.push_back(tr_param{});
        tr_param *p = &params_.back();
        copy_text(p->name, name);
        p->parent = parent;
        tr_param **link = &parent->params;
        while (*link)
            link = &(*link)->next;
        *link = p;
    }

private:
    std::vector<tr_obj> objs_;
    std::vector<tr_param> params_;
};

//  R (r1)
//  ├─ A (a1, a2) ─ AX (ax1) ─ AXX (axx1)
//  ├─ 0 (t1) ─ T (t2)              template: nothing of it is visited
//  ├─ B ─ B1 (b1), 0 (t3), B2 (b2)
//  └─ C (c1) ─ CX (cx1)
struct Model {
    HandTree t;
    tr_obj *r = nullptr;

    Model()
    {
        r = t.obj("R", nullptr);
        t.param("r1", r);
        tr_obj *a = t.obj("A", r);
        t.param("a1", a);
        t.param("a2", a);
        tr_obj *ax = t.obj("AX", a);
        t.param("ax1", ax);
        t.param("axx1", t.obj("AXX", ax));
        tr_obj *tmpl = t.obj("0", r);
        t.param("t1", tmpl);
        t.param("t2", t.obj("T", tmpl));
        tr_obj *b = t.obj("B", r);
        t.param("b1", t.obj("B1", b));
        t.param("t3", t.obj("0", b));
        t.param("b2", t.obj("B2", b));
        tr_obj *c = t.obj("C", r);
        t.param("c1", c);
        t.param("cx1", t.obj("CX", c));
    }
};

int collect_obj(tr_obj *, const char *path, void *ctx)
{
    static_cast<std::vector<std::string> *>(ctx)->push_back(path);
    return 0;
}

int collect_param(tr_param *, const char *name, void *ctx)
{
    static_cast<std::vector<std::string> *>(ctx)->push_back(name);
    return 0;
}

TEST(TreeWalk, SiblingsFirstThenChildListsLastSiblingFirst)
{
    Model m;
    std::vector<std::string> objs;
    ASSERT_EQ(tr_walk_objects(m.r, "R.", collect_obj, &objs), 0);
    EXPECT_EQ(objs, (std::vector<std::string>{"R.", "R.A.", "R.B.", "R.C.", "R.C.CX.", "R.B.B1.", "R.B.B2.",
                                              "R.A.AX.", "R.A.AX.AXX."}));

    std::vector<std::string> params;
    ASSERT_EQ(tr_walk_params(m.r, "R.", collect_param, &params), 0);
    EXPECT_EQ(params, (std::vector<std::string>{"R.r1", "R.A.a1", "R.A.a2", "R.C.c1", "R.C.CX.cx1",
                                                "R.B.B1.b1", "R.B.B2.b2", "R.A.AX.ax1", "R.A.AX.AXX.axx1"}));

    // A walk from an inner object uses the path it is given.
    params.clear();
    tr_obj *a = m.r->child;
    ASSERT_EQ(tr_walk_params(a, "X.A.", collect_param, &params), 0);
    EXPECT_EQ(params, (std::vector<std::string>{"X.A.a1", "X.A.a2", "X.A.AX.ax1", "X.A.AX.AXX.axx1"}));
}

struct StopAt {
    int left; // visits before the one that stops
    int visits;
};

int stop_obj(tr_obj *, const char *, void *ctx)
{
    auto *s = static_cast<StopAt *>(ctx);
    s->visits++;
    return s->left-- == 0 ? 42 : 0;
}

int stop_param(tr_param *, const char *, void *ctx)
{
    return stop_obj(nullptr, nullptr, ctx);
}

TEST(TreeWalk, VisitorResultStopsTheWalk)
{
    Model m;
    for (int left : {0, 3, 7}) {
        StopAt s{left, 0};
        EXPECT_EQ(tr_walk_objects(m.r, "R.", stop_obj, &s), 42) << left;
        EXPECT_EQ(s.visits, left + 1) << left;
        StopAt p{left, 0};
        EXPECT_EQ(tr_walk_params(m.r, "R.", stop_param, &p), 42) << left;
        EXPECT_EQ(p.visits, left + 1) << left;
    }
    EXPECT_EQ(tr_walk_objects(nullptr, "R.", collect_obj, nullptr), -1);
    EXPECT_EQ(tr_walk_objects(m.r, nullptr, collect_obj, nullptr), -1);
    EXPECT_EQ(tr_walk_params(m.r, "R.", nullptr, nullptr), -1);
}

TEST(TreeWalk, TemplateAndInstanceTests)
{
    struct Case {
        const char *name;
        bool tmpl, instance;
    } cases[] = {
        {"0", true, false}, {"1", false, true}, {"27", false, true}, {"Host", false, false}, {"", false, false},
    };
    for (const Case &c : cases) {
        tr_obj o{};
        copy_text(o.name, c.name);
        EXPECT_EQ(tr_is_template(&o), c.tmpl) << c.name;
        EXPECT_EQ(tr_is_instance(&o), c.instance) << c.name;
    }
    EXPECT_FALSE(tr_is_template(nullptr));
    EXPECT_FALSE(tr_is_instance(nullptr));
}

} // namespace
