/**
 * @file tests/winsim/dxgi_test.cpp
 * @brief The substitute's display world through DXGI, Direct3D 11 and
 *        desktop duplication, and the system pieces display capture touches.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include <d3d11_1.h>
#include <d3dkmthk.h>
#include <dxgi1_6.h>
#include <MinHook.h>
#include <synchapi.h>
#include <winbase.h>
#include <winuser.h>

#include "winsim/clock.h"
#include "winsim/core.h"
#include "winsim/display.h"
#include "winsim/dxgi.h"

#include "tests/winsim/com_ref.h"

namespace {
  using namespace std::chrono_literals;

  using test_support::com_t;

  // Tests call open_first_output() first and then duplicate(), which needs the output and device
  // it stores. The interfaces are members, so they stay alive until the fixture is destroyed,
  // after TearDown has run.
  class winsim_dxgi: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      // Virtual time makes waits jump instead of sleeping, so exact times can be compared.
      // Starting at 10 s rather than zero keeps real timestamps apart from the zero that means
      // nothing happened.
      winsim::clock::use_virtual(10s);
    }

    void TearDown() override {
      winsim::reset_all();
    }

    /** The first adapter and output of a new factory, and a device on the adapter. */
    void open_first_output() {
      // Each step uses the interface obtained by the one before, so the order is fixed.
      ASSERT_EQ(S_OK, CreateDXGIFactory1(IID_IDXGIFactory1, factory.out_void()));
      ASSERT_EQ(S_OK, factory->EnumAdapters1(0, adapter.out()));
      ASSERT_EQ(S_OK, adapter->EnumOutputs(0, output.out()));
      // Direct3D requires D3D_DRIVER_TYPE_UNKNOWN when an explicit adapter is passed; another
      // driver type is an invalid argument.
      ASSERT_EQ(S_OK, D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, device.out(), nullptr, context.out()));
    }

    // DuplicateOutput belongs to IDXGIOutput1, so the plain output has to be queried for it first.
    void duplicate() {
      com_t<IDXGIOutput1> output1;
      ASSERT_EQ(S_OK, output->QueryInterface(IID_IDXGIOutput1, output1.out_void()));
      ASSERT_EQ(S_OK, output1->DuplicateOutput(device.p, duplication.out()));
    }

    /** Acquires a frame and keeps its information; the frame is released at once. */
    HRESULT acquire(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO &info, D3D11_TEXTURE2D_DESC *desc = nullptr) {
      com_t<IDXGIResource> resource;
      auto result = duplication->AcquireNextFrame(timeout_ms, &info, resource.out());
      // Without S_OK no frame is held, so there is nothing to release and the result goes straight
      // back to the test.
      if (result != S_OK) {
        return result;
      }
      // The texture is described before ReleaseFrame, while the frame still belongs to the caller.
      if (desc) {
        com_t<ID3D11Texture2D> texture;
        EXPECT_EQ(S_OK, resource->QueryInterface(IID_ID3D11Texture2D, texture.out_void()));
        texture->GetDesc(desc);
      }
      // A frame must be released before the next one can be acquired, so doing it here lets tests
      // call acquire() repeatedly.
      EXPECT_EQ(S_OK, duplication->ReleaseFrame());
      return result;
    }

    com_t<IDXGIFactory1> factory;
    com_t<IDXGIAdapter1> adapter;
    com_t<IDXGIOutput> output;
    com_t<ID3D11Device> device;
    com_t<ID3D11DeviceContext> context;
    com_t<IDXGIOutputDuplication> duplication;
  };

  // Converts to the 100 ns units of the frame timestamps, rounding down: 10 s gives 100,000,000
  // and 16,666,666 ns gives 166,666.
  LONGLONG ticks(std::chrono::nanoseconds time) {
    return time.count() / 100;
  }

  TEST_F(winsim_dxgi, default_scene_is_one_plain_adapter_with_a_1080p_output) {
    open_first_output();
    DXGI_ADAPTER_DESC1 adapter_desc;
    adapter->GetDesc1(&adapter_desc);
    // The default adapter carries none of these three vendor ids, so code that branches on them
    // takes its general path.
    EXPECT_NE(0x10DEu, adapter_desc.VendorId);
    EXPECT_NE(0x1002u, adapter_desc.VendorId);
    EXPECT_NE(0x8086u, adapter_desc.VendorId);
    com_t<IDXGIOutput> second;
    // Index 1 is the first one past the end, which is where an enumeration loop would stop.
    EXPECT_EQ(DXGI_ERROR_NOT_FOUND, adapter->EnumOutputs(1, second.out()));
    com_t<IDXGIAdapter1> second_adapter;
    EXPECT_EQ(DXGI_ERROR_NOT_FOUND, factory->EnumAdapters1(1, second_adapter.out()));

    DXGI_OUTPUT_DESC desc;
    output->GetDesc(&desc);
    EXPECT_EQ(std::u16string {u"\\\\.\\DISPLAY1"}, std::u16string {desc.DeviceName});
    EXPECT_TRUE(desc.AttachedToDesktop);
    EXPECT_EQ(1920, desc.DesktopCoordinates.right - desc.DesktopCoordinates.left);
    EXPECT_EQ(1080, desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top);
    EXPECT_EQ(DXGI_MODE_ROTATION_IDENTITY, desc.Rotation);
    // With a single output the virtual screen is exactly that output's size.
    EXPECT_EQ(1920, GetSystemMetrics(SM_CXVIRTUALSCREEN));
    EXPECT_EQ(1080, GetSystemMetrics(SM_CYVIRTUALSCREEN));

    duplicate();
    DXGI_OUTDUPL_DESC dup_desc;
    duplication->GetDesc(&dup_desc);
    EXPECT_EQ(60u, dup_desc.ModeDesc.RefreshRate.Numerator);
    EXPECT_EQ(1u, dup_desc.ModeDesc.RefreshRate.Denominator);
    EXPECT_EQ(DXGI_FORMAT_B8G8R8A8_UNORM, dup_desc.ModeDesc.Format);
  }

  TEST_F(winsim_dxgi, factory_is_no_longer_current_after_the_outputs_change) {
    open_first_output();
    EXPECT_TRUE(factory->IsCurrent());
    // The mode change has to come before the unplugging, because once the factory is out of date
    // it could no longer show that a mode change alone leaves it current.
    winsim::display::set_mode(u"\\\\.\\DISPLAY1", {2560, 1440});
    EXPECT_TRUE(factory->IsCurrent()) << "a mode change leaves the adapters and outputs as they were";
    winsim::display::unplug(u"\\\\.\\DISPLAY1");
    EXPECT_FALSE(factory->IsCurrent());
  }

  TEST_F(winsim_dxgi, interfaces_a_scene_withholds_are_refused) {
    auto adapter_model = winsim::display::default_adapter();
    adapter_model.offers_device1 = false;
    adapter_model.outputs[0].offers_output5 = false;
    adapter_model.outputs[0].offers_output6 = false;
    // The scene is set before the factory, output and device are created, so they are built from
    // the changed model.
    winsim::display::set_scene({adapter_model});
    open_first_output();
    com_t<IDXGIOutput5> output5;
    com_t<IDXGIOutput6> output6;
    com_t<IDXGIOutput1> output1;
    com_t<ID3D11Device1> device1;
    com_t<IDXGIDevice1> dxgi_device1;
    EXPECT_EQ(E_NOINTERFACE, output->QueryInterface(IID_IDXGIOutput5, output5.out_void()));
    EXPECT_EQ(E_NOINTERFACE, output->QueryInterface(IID_IDXGIOutput6, output6.out_void()));
    // Withholding the newer output interfaces must not take the older one away, since that is what
    // callers fall back to. The same goes for IDXGIDevice1 below when ID3D11Device1 is refused.
    EXPECT_EQ(S_OK, output->QueryInterface(IID_IDXGIOutput1, output1.out_void()));
    EXPECT_EQ(E_NOINTERFACE, device->QueryInterface(IID_ID3D11Device1, device1.out_void()));
    EXPECT_EQ(S_OK, device->QueryInterface(IID_IDXGIDevice1, dxgi_device1.out_void()));
  }

  TEST_F(winsim_dxgi, copy_checks_size_and_format_and_staging_rows_may_be_padded) {
    open_first_output();
    // Each mapped staging row gets 64 extra bytes, so code that assumes tightly packed rows reads
    // the wrong data.
    winsim::dxgi::set_staging_row_padding(64);
    auto texture_desc = [](UINT width, DXGI_FORMAT format, D3D11_USAGE usage) {
      D3D11_TEXTURE2D_DESC desc {};
      desc.Width = width;
      desc.Height = 2;
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = format;
      desc.SampleDesc.Count = 1;
      desc.Usage = usage;
      // Only staging textures get CPU read access, which is why mapping the default-usage source
      // fails further down.
      desc.CPUAccessFlags = usage == D3D11_USAGE_STAGING ? D3D11_CPU_ACCESS_READ : 0;
      return desc;
    };
    std::array<std::uint32_t, 8> pixels {1, 2, 3, 4, 5, 6, 7, 8};
    // The eight values form two rows of four pixels; 16 is the source row pitch, 4 pixels of 4
    // bytes each.
    D3D11_SUBRESOURCE_DATA initial {pixels.data(), 16, 0};
    com_t<ID3D11Texture2D> source, staging, other_size, other_format;
    auto source_desc = texture_desc(4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT);
    ASSERT_EQ(S_OK, device->CreateTexture2D(&source_desc, &initial, source.out()));
    auto staging_desc = texture_desc(4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING);
    ASSERT_EQ(S_OK, device->CreateTexture2D(&staging_desc, nullptr, staging.out()));
    auto other_size_desc = texture_desc(3, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING);
    ASSERT_EQ(S_OK, device->CreateTexture2D(&other_size_desc, nullptr, other_size.out()));
    // This format also has 4 bytes a pixel, so the sizes agree and only a check of the format
    // itself can stop the copy.
    auto other_format_desc = texture_desc(4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_STAGING);
    ASSERT_EQ(S_OK, device->CreateTexture2D(&other_format_desc, nullptr, other_format.out()));

    // CopyResource returns nothing, so whether a copy took place shows only in the contents mapped
    // afterwards.
    context->CopyResource(staging.p, source.p);
    context->CopyResource(other_size.p, source.p);
    context->CopyResource(other_format.p, source.p);

    D3D11_MAPPED_SUBRESOURCE mapped;
    ASSERT_EQ(S_OK, context->Map(staging.p, 0, D3D11_MAP_READ, 0, &mapped));
    // 4 pixels of 4 bytes plus 64 bytes of padding make a pitch of 80.
    EXPECT_EQ(16u + 64u, mapped.RowPitch);
    auto *bytes = static_cast<const std::uint8_t *>(mapped.pData);
    EXPECT_EQ(0, std::memcmp(bytes, pixels.data(), 16));
    // The second row starts at byte 80 of the mapping but at byte 16 of the packed source array,
    // so a reader must step by RowPitch.
    EXPECT_EQ(0, std::memcmp(bytes + mapped.RowPitch, pixels.data() + 4, 16));
    context->Unmap(staging.p, 0);
    for (auto *untouched : {other_size.p, other_format.p}) {
      ASSERT_EQ(S_OK, context->Map(untouched, 0, D3D11_MAP_READ, 0, &mapped));
      // The source's first byte is 1, so a zero here shows that no data arrived.
      EXPECT_EQ(0u, static_cast<const std::uint8_t *>(mapped.pData)[0]) << "a copy between different textures does nothing";
      context->Unmap(untouched, 0);
    }
    EXPECT_NE(S_OK, context->Map(source.p, 0, D3D11_MAP_READ, 0, &mapped)) << "only CPU-readable textures map";

    // This staging texture mapped without trouble above, so the error can come only from the
    // script.
    winsim::fail_next("Map", static_cast<std::uint32_t>(DXGI_ERROR_DEVICE_REMOVED));
    EXPECT_EQ(DXGI_ERROR_DEVICE_REMOVED, context->Map(staging.p, 0, D3D11_MAP_READ, 0, &mapped));
  }

  TEST_F(winsim_dxgi, keyed_mutex_hands_a_texture_between_threads) {
    open_first_output();
    D3D11_TEXTURE2D_DESC desc {};
    desc.Width = 4;
    desc.Height = 4;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    // The keyed mutex flag is what lets the texture answer for IDXGIKeyedMutex below.
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
    com_t<ID3D11Texture2D> texture;
    ASSERT_EQ(S_OK, device->CreateTexture2D(&desc, nullptr, texture.out()));
    com_t<IDXGIKeyedMutex> mutex;
    ASSERT_EQ(S_OK, texture->QueryInterface(IID_IDXGIKeyedMutex, mutex.out_void()));

    // Both threads acquire and release with key 0, so the mutex works as a plain lock; releasing
    // with another key would leave an acquire of key 0 waiting.
    ASSERT_EQ(S_OK, mutex->AcquireSync(0, INFINITE));
    // A plain int is enough because it is touched only while the mutex is held.
    int turns = 0;
    // The main thread already owns the mutex here, so the new thread waits in AcquireSync until
    // the release below.
    std::thread other([&] {
      EXPECT_EQ(S_OK, mutex->AcquireSync(0, INFINITE));
      turns += 10;
      EXPECT_EQ(S_OK, mutex->ReleaseSync(0));
    });
    turns += 1;
    // The mutex is not recursive, so even its owner times out. WAIT_TIMEOUT is a positive value
    // that SUCCEEDED() would accept, so results must be compared with S_OK.
    EXPECT_EQ(static_cast<HRESULT>(WAIT_TIMEOUT), mutex->AcquireSync(0, 0)) << "held by this thread";
    ASSERT_EQ(S_OK, mutex->ReleaseSync(0));
    // Joining first ensures that the other thread has had its turn, so the sum is 1 + 10.
    other.join();
    ASSERT_EQ(S_OK, mutex->AcquireSync(0, INFINITE));
    EXPECT_EQ(11, turns);
    EXPECT_EQ(S_OK, mutex->ReleaseSync(0));
  }

  TEST_F(winsim_dxgi, duplication_presents_every_refresh_on_the_clock) {
    open_first_output();
    duplicate();
    auto start = winsim::clock::now();
    DXGI_OUTDUPL_FRAME_INFO info;
    D3D11_TEXTURE2D_DESC desc;
    // The first acquire returns at once with the current desktop and the pointer shape, without
    // moving the clock.
    ASSERT_EQ(S_OK, acquire(100, info, &desc));
    EXPECT_EQ(start, winsim::clock::now()) << "the first frame is the desktop as it is";
    EXPECT_EQ(1u, info.AccumulatedFrames);
    EXPECT_EQ(ticks(start), info.LastPresentTime.QuadPart);
    EXPECT_NE(0u, info.PointerShapeBufferSize);
    EXPECT_TRUE(info.PointerPosition.Visible);
    EXPECT_EQ(1920u, desc.Width);
    EXPECT_EQ(1080u, desc.Height);
    EXPECT_EQ(DXGI_FORMAT_B8G8R8A8_UNORM, desc.Format);

    ASSERT_EQ(S_OK, acquire(100, info));
    // Integer division gives a period of 16,666,666 ns, matching the whole nanoseconds of the
    // clock.
    auto refresh = std::chrono::nanoseconds {1'000'000'000 / 60};
    EXPECT_EQ(start + refresh, winsim::clock::now()) << "the wait jumps to the next refresh";
    EXPECT_EQ(ticks(start + refresh), info.LastPresentTime.QuadPart);
    EXPECT_EQ(1u, info.AccumulatedFrames);
    EXPECT_EQ(0u, info.PointerShapeBufferSize) << "the shape is sent once";
    EXPECT_NE(0, info.LastMouseUpdateTime.QuadPart) << "the pointer moves";

    // Refresh 1 was about 16.67 ms after the start, so 50 ms more reaches about 66.67 ms, just
    // enough to include refresh 4.
    winsim::clock::advance(50ms);
    // The refreshes have already happened, so even a timeout of zero returns a frame; it stands
    // for all three of them.
    ASSERT_EQ(S_OK, acquire(0, info));
    EXPECT_EQ(3u, info.AccumulatedFrames) << "refreshes 2, 3 and 4 were presented meanwhile";
    // The initial desktop image is not a refresh: the three acquires reported 1 + 1 + 3 frames,
    // yet only 4 were presented.
    EXPECT_EQ(4u, winsim::display::presented_frames(u"\\\\.\\DISPLAY1"));

    auto recorded = winsim::dxgi::recorded();
    EXPECT_EQ(recorded.frames_acquired, recorded.frames_released);
  }

  TEST_F(winsim_dxgi, idle_desktop_waits_out_the_timeout_and_pointer_only_moves_are_mouse_events) {
    // Both sources of change are switched off, the picture here and the pointer's movement on the
    // next line, so nothing can end the wait early.
    winsim::display::set_content(u"\\\\.\\DISPLAY1", winsim::display::content_e::still);
    winsim::display::set_pointer(u"\\\\.\\DISPLAY1", true, 10, 10, false);
    open_first_output();
    duplicate();
    DXGI_OUTDUPL_FRAME_INFO info;
    // The initial frame comes even on an idle desktop, so it is taken first to make the next
    // acquire really wait.
    ASSERT_EQ(S_OK, acquire(0, info));
    auto before = winsim::clock::now();
    EXPECT_EQ(DXGI_ERROR_WAIT_TIMEOUT, acquire(200, info));
    // The timeout passes on the virtual clock, in full and exactly.
    EXPECT_EQ(before + 200ms, winsim::clock::now());

    winsim::display::set_pointer(u"\\\\.\\DISPLAY1", true, 10, 10, true);
    ASSERT_EQ(S_OK, acquire(200, info));
    // A frame count and a present time of zero mean that the picture is unchanged; only the mouse
    // time tells the receiver what this frame is for.
    EXPECT_EQ(0u, info.AccumulatedFrames);
    EXPECT_EQ(0, info.LastPresentTime.QuadPart);
    EXPECT_NE(0, info.LastMouseUpdateTime.QuadPart);
  }

  TEST_F(winsim_dxgi, pointer_shapes_of_each_kind_are_reported_with_the_next_frame) {
    struct case_t {
      const char *name;
      std::uint32_t type;
      std::uint32_t height;
      std::uint32_t pitch;
    };
    // A monochrome shape stacks an AND mask and an XOR mask, so a 32-pixel-high pointer has 64
    // rows, each 32 / 8 = 4 bytes wide. The colour kinds use 4 bytes a pixel, so a row is 128
    // bytes.
    const case_t cases[] = {
      {"monochrome", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 64, 4},
      {"colour", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 32, 128},
      {"masked colour", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR, 32, 128},
    };
    open_first_output();
    duplicate();
    DXGI_OUTDUPL_FRAME_INFO info;
    // This takes the initial frame with its default shape, so each frame in the loop reports only
    // the shape set there.
    ASSERT_EQ(S_OK, acquire(0, info));
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The bytes are filled with the type's number, so data left from another kind would not
      // compare equal.
      std::vector<std::uint8_t> bytes(c.pitch * c.height, static_cast<std::uint8_t>(c.type));
      winsim::dxgi::set_pointer_shape(u"\\\\.\\DISPLAY1", {c.type, 32, c.height, c.pitch, bytes});
      com_t<IDXGIResource> resource;
      // Called directly instead of through acquire(), because the shape can be read only while the
      // frame is held. The 100 ms timeout is well over one 60 Hz refresh.
      ASSERT_EQ(S_OK, duplication->AcquireNextFrame(100, &info, resource.out()));
      ASSERT_EQ(bytes.size(), info.PointerShapeBufferSize);
      std::vector<std::uint8_t> shape(info.PointerShapeBufferSize);
      DXGI_OUTDUPL_POINTER_SHAPE_INFO shape_info;
      UINT required = 0;
      // Four bytes are too few for shapes of 256 or 4096 bytes, so the call fails but reports the
      // size that would do.
      EXPECT_EQ(DXGI_ERROR_MORE_DATA, duplication->GetFramePointerShape(4, shape.data(), &required, &shape_info));
      EXPECT_EQ(bytes.size(), required);
      ASSERT_EQ(S_OK, duplication->GetFramePointerShape(static_cast<UINT>(shape.size()), shape.data(), &required, &shape_info));
      EXPECT_EQ(c.type, shape_info.Type);
      EXPECT_EQ(c.height, shape_info.Height);
      EXPECT_EQ(c.pitch, shape_info.Pitch);
      EXPECT_EQ(bytes, shape);
      // Without this release the next round could not acquire a frame.
      EXPECT_EQ(S_OK, duplication->ReleaseFrame());
    }
  }

  TEST_F(winsim_dxgi, duplication_results_are_scripted_per_call) {
    const HRESULT scripted[] = {
      DXGI_ERROR_WAIT_TIMEOUT, DXGI_ERROR_ACCESS_LOST, DXGI_ERROR_ACCESS_DENIED, static_cast<HRESULT>(WAIT_ABANDONED),
      DXGI_ERROR_INVALID_CALL, DXGI_ERROR_DEVICE_REMOVED,
    };
    open_first_output();
    duplicate();
    for (auto result : scripted) {
      SCOPED_TRACE(result);
      // A scripted failure is used up by one call, so each round sets its own. The test calls
      // AcquireNextFrame itself to see that no resource comes back.
      winsim::fail_next("AcquireNextFrame", static_cast<std::uint32_t>(result));
      DXGI_OUTDUPL_FRAME_INFO info;
      com_t<IDXGIResource> resource;
      EXPECT_EQ(result, duplication->AcquireNextFrame(100, &info, resource.out()));
      EXPECT_EQ(nullptr, resource.p);
    }
    // Scripted only after duplicate() has run, since the failure hits the next DuplicateOutput
    // whoever calls it. The QueryInterface in between does not use it up, because scripts go by
    // function name.
    winsim::fail_next("DuplicateOutput", static_cast<std::uint32_t>(E_ACCESSDENIED));
    com_t<IDXGIOutput1> output1;
    ASSERT_EQ(S_OK, output->QueryInterface(IID_IDXGIOutput1, output1.out_void()));
    com_t<IDXGIOutputDuplication> refused;
    EXPECT_EQ(E_ACCESSDENIED, output1->DuplicateOutput(device.p, refused.out()));
  }

  TEST_F(winsim_dxgi, frames_follow_mode_changes_and_an_unplugged_output_is_lost) {
    open_first_output();
    duplicate();
    DXGI_OUTDUPL_FRAME_INFO info;
    D3D11_TEXTURE2D_DESC desc;
    ASSERT_EQ(S_OK, acquire(0, info, &desc));
    // The same duplication is kept through both mode changes; its frames take the new size and no
    // access loss is reported.
    winsim::display::set_mode(u"\\\\.\\DISPLAY1", {2560, 1440, 60, 1, winsim::display::format_b8g8r8x8_unorm});
    ASSERT_EQ(S_OK, acquire(100, info, &desc));
    EXPECT_EQ(2560u, desc.Width);
    EXPECT_EQ(1440u, desc.Height);
    EXPECT_EQ(DXGI_FORMAT_B8G8R8A8_UNORM, desc.Format) << "DuplicateOutput takes only B8G8R8A8";

    // The mode gives 1920x1080 with a 90 degree rotation, and the frame arrives with width and
    // height swapped.
    winsim::display::set_mode(u"\\\\.\\DISPLAY1", {1920, 1080, 60, 1, winsim::display::format_b8g8r8a8_unorm, winsim::display::rotation_e::rotate90});
    ASSERT_EQ(S_OK, acquire(100, info, &desc));
    EXPECT_EQ(1080u, desc.Width) << "a rotated output's frames are as scanned out";
    EXPECT_EQ(1920u, desc.Height);

    winsim::display::unplug(u"\\\\.\\DISPLAY1");
    com_t<IDXGIResource> resource;
    // Unplugging, unlike a mode change, ends the duplication: the wait reports lost access rather
    // than a timeout.
    EXPECT_EQ(DXGI_ERROR_ACCESS_LOST, duplication->AcquireNextFrame(100, &info, resource.out()));
  }

  TEST_F(winsim_dxgi, protected_content_is_reported) {
    auto adapter_model = winsim::display::default_adapter();
    adapter_model.outputs[0].protected_content = true;
    // The flag has to be in the scene before the output is opened and duplicated.
    winsim::display::set_scene({adapter_model});
    open_first_output();
    duplicate();
    DXGI_OUTDUPL_FRAME_INFO info;
    ASSERT_EQ(S_OK, acquire(0, info));
    EXPECT_TRUE(info.ProtectedContentMaskedOut);
  }

  TEST_F(winsim_dxgi, waitable_timer_ends_at_its_due_time_on_the_clock) {
    auto timer = CreateWaitableTimerExA(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ASSERT_NE(nullptr, timer);
    auto start = winsim::clock::now();
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 12345 units are 1,234,500 ns, or about
    // 1.23 ms.
    due.QuadPart = -12345;
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    // The wait moves the virtual clock to the due time, so INFINITE costs no real time here.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, INFINITE));
    EXPECT_EQ(start + std::chrono::nanoseconds {1234500}, winsim::clock::now());
    CloseHandle(timer);

    // For this Win32 call the scripted value turns up in GetLastError and the call returns null,
    // whereas the COM methods return it as their HRESULT.
    winsim::fail_next("CreateWaitableTimerExA", ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nullptr, CreateWaitableTimerExA(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }

  TEST_F(winsim_dxgi, a_thread_on_the_input_desktop_keeps_it_open) {
    auto desktop = OpenInputDesktop(DF_ALLOWOTHERACCOUNTHOOK, FALSE, GENERIC_ALL);
    ASSERT_NE(nullptr, desktop);
    ASSERT_TRUE(SetThreadDesktop(desktop));
    // A desktop that the calling thread is assigned to cannot be closed, so code that switches
    // desktops must expect this to fail.
    EXPECT_FALSE(CloseDesktop(desktop));
    // A second handle that was never assigned to the thread closes normally, so the refusal
    // depends on use.
    auto unused = OpenInputDesktop(DF_ALLOWOTHERACCOUNTHOOK, FALSE, GENERIC_ALL);
    EXPECT_TRUE(CloseDesktop(unused));
    winsim::fail_next("OpenInputDesktop", ERROR_ACCESS_DENIED);
    EXPECT_EQ(nullptr, OpenInputDesktop(DF_ALLOWOTHERACCOUNTHOOK, FALSE, GENERIC_ALL));
  }

  TEST_F(winsim_dxgi, gdi32_thunks_answer_as_scripted) {
    // The thunks are installed before GetProcAddress looks them up. In the value 0x3 the two
    // lowest bits are set, which are hardware scheduling supported and enabled.
    winsim::dxgi::install_kernel_thunks({.wddm_2_7_caps = 0x3});
    auto gdi32 = GetModuleHandleA("GDI32");
    ASSERT_NE(nullptr, gdi32);
    auto open = reinterpret_cast<PFND3DKMT_OPENADAPTERFROMLUID>(GetProcAddress(gdi32, "D3DKMTOpenAdapterFromLuid"));
    auto query = reinterpret_cast<PFND3DKMT_QUERYADAPTERINFO>(GetProcAddress(gdi32, "D3DKMTQueryAdapterInfo"));
    auto close = reinterpret_cast<PFND3DKMT_CLOSEADAPTER>(GetProcAddress(gdi32, "D3DKMTCloseAdapter"));
    auto set_priority = reinterpret_cast<PFND3DKMT_SETPROCESSSCHEDULINGPRIORITYCLASS>(GetProcAddress(gdi32, "D3DKMTSetProcessSchedulingPriorityClass"));
    // All four entry points are checked before the first call, since a missing export would be a
    // null function pointer.
    ASSERT_TRUE(open && query && close && set_priority);
    D3DKMT_OPENADAPTERFROMLUID opened {};
    // The kernel thunks return an NTSTATUS, so zero is success. The handle stored in opened is
    // needed by the query and the close.
    ASSERT_EQ(0, open(&opened));
    D3DKMT_WDDM_2_7_CAPS caps {};
    D3DKMT_QUERYADAPTERINFO info {opened.hAdapter, KMTQAITYPE_WDDM_2_7_CAPS, &caps, sizeof(caps)};
    ASSERT_EQ(0, query(&info));
    EXPECT_TRUE(caps.HwSchEnabled);
    D3DKMT_CLOSEADAPTER closing {opened.hAdapter};
    EXPECT_EQ(0, close(&closing));
    EXPECT_EQ(0, set_priority(GetCurrentProcess(), D3DKMT_SCHEDULINGPRIORITYCLASS_REALTIME));
    auto recorded = winsim::dxgi::recorded();
    // 5 is the numeric value of D3DKMT_SCHEDULINGPRIORITYCLASS_REALTIME passed above.
    EXPECT_EQ(5, recorded.scheduling_priority_class);
    // The one adapter opened was closed again; leaving out the close call would keep this count
    // above zero.
    EXPECT_EQ(0, recorded.adapters_open);
  }
}  // namespace
